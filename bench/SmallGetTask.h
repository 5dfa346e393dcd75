#pragma once

#include "qxvannic/http/CurlWorkshop.h"
#include "qxvannic/http/HttpBase.h"
#include "qxvannic/http/HttpError.h"
#include "qxvannic/http/HttpMgr.h"
#include "tavrin/BufferStream.h"

// A small GET whose body stays in memory; counts itself off *left when it is done.
class SmallGet : public CHttpBase {
public:
    SmallGet(CCurlWorkshop* workshop, CHttpMgr* mgr, int* left) : CHttpBase(workshop, mgr), m_left(left) {}
    ~SmallGet() override { Stop(); }
    uint64_t Start() override {
        CRefPtr<CCurlHttp> curl(new CCurlHttp(GetMgr(), GetWorkshop()));
        curl->SetBodySink(new OBufferStream(4096));
        SetCurlHttp(CRefPtr<CCurlBase>(curl));
        return CHttpBase::Start();
    }
    void Done(int kind, int code) override {
        ok = kind == kHttpErrorCurl && code == 0;
        Stop();
        --*m_left;
    }
    bool ok = false;

private:
    int* m_left;
};
