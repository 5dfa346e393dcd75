#include "qxvannic/ProtoValueJsonConvertor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <utility>
#include <string>

#include <json/json.h>

#include "qxvannic/FileUtils.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/FileEx.h"
#include "tavrin/FileLogger.h"

namespace ProtoValueJsonConvertor {

// What writing found on its way. The caller logs a failure: the recursion keeps its frames
// small, so that the deepest value converts on a small stack.
struct WriteState {
    bool nulInName = false;  // a member name holds a NUL
    bool tooDeep = false;
    bool notFinite = false;
    double real = 0;  // the real that has no JSON form
};

bool JsonToProtoValue(const Json::Value& json, ProtoValue& out);
// depth: the containers around value.
bool ProtoValueToJson(const ProtoValue& value, Json::Value& out, int depth, WriteState& state);

namespace {

const wchar_t* const kLogSource = L"ProtoValueJsonConvertor";
// Values nest as deep as the reader takes them back, and no deeper: the top value and those
// inside it, 1000 levels in all.
const int kMaxDepth = 1000;
// A failed parse logs only the start of the input: the text may hold tokens.
const size_t kLoggedChars = 256;

std::wstring LoggedExcerpt(std::wstring excerpt, size_t length) {
    const bool cut = excerpt.size() > kLoggedChars;
    excerpt.resize(std::min(excerpt.size(), kLoggedChars));
    return CodeConversion::QxStrFormat(L"%s%s (length %u)", excerpt, cut ? L"..." : L"", static_cast<unsigned long long>(length));
}

// Parses utf8Input, or else wideInput up to its first NUL; the caller's text is shown in the
// log line.
bool Parse(const std::string* utf8Input, const std::wstring* wideInput, ProtoValue& out) {
    ProtoValue converted;
    std::string errors;
    bool parsed = false;
    try {
        std::string wideAsUtf8;
        if (!utf8Input) {
            wideAsUtf8 = CodeConversion::t2utf8(*wideInput);
            wideAsUtf8.resize(std::min(wideAsUtf8.find('\0'), wideAsUtf8.size()));
        }
        const std::string& utf8 = utf8Input ? *utf8Input : wideAsUtf8;
        Json::Value root;
        Json::Reader reader;
        parsed = reader.parse(utf8, root, true);
        if (!parsed) errors = reader.getFormattedErrorMessages();
        else parsed = JsonToProtoValue(root, converted);
    } catch (const std::exception& e) {  // nesting deeper than the reader's limit, or no memory
        parsed = false;
        errors = e.what();
        converted = ProtoValue();
    }
    if (!parsed) {
        // Four bytes per character at most, so this prefix holds the logged characters.
        const std::wstring data =
            utf8Input ? LoggedExcerpt(CodeConversion::utf82t(utf8Input->substr(0, 4 * (kLoggedChars + 1))), utf8Input->size())
                      : LoggedExcerpt(wideInput->substr(0, kLoggedChars + 1), wideInput->size());
        QXLOG(2, kLogSource, L"解析 JsonStr2ProtoValue json失败，data:%s error:%s", data, CodeConversion::s2t(errors, 0));
        return false;
    }
    out = std::move(converted);
    return true;
}

}  // namespace

bool JsonToProtoValue(const Json::Value& json, ProtoValue& out) {
    switch (json.type()) {
    case Json::nullValue:
        out = ProtoValue();
        return true;
    case Json::intValue:
        out = ProtoValue(static_cast<long long>(json.asInt64()));
        return true;
    case Json::uintValue: {
        const uint64_t value = json.asUInt64();
        if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            out = ProtoValue(static_cast<long long>(value));
        } else {
            out = ProtoValue(static_cast<double>(value));  // beyond the integer range: keeps its magnitude
        }
        return true;
    }
    case Json::realValue:
        out = ProtoValue(json.asDouble());
        return true;
    case Json::stringValue:
        out = ProtoValue(CodeConversion::utf82t(json.asString()));
        return true;
    case Json::booleanValue:
        out = ProtoValue(json.asBool() ? 1 : 0);
        return true;
    case Json::arrayValue:
        out = ProtoValue::MakeArray();
        for (const Json::Value& element : json) {
            ProtoValue converted;
            JsonToProtoValue(element, converted);
            out.append(std::move(converted));
        }
        return true;
    case Json::objectValue:
        out = ProtoValue::MakeObject();
        for (const std::string& name : json.getMemberNames()) {
            JsonToProtoValue(json[name], out[CodeConversion::utf82t(name)]);
        }
        return true;
    }
    return false;
}

bool ProtoValueToJson(const ProtoValue& value, Json::Value& out, int depth, WriteState& state) {
    if (depth >= kMaxDepth) {
        state.tooDeep = true;
        return false;
    }
    switch (value.type()) {
    case ProtoValue::TypeNull:
        out = Json::Value(Json::nullValue);
        return true;
    case ProtoValue::TypeInteger:
        out = Json::Value(static_cast<Json::Int64>(value.integer()));
        return true;
    case ProtoValue::TypeReal:
        if (!std::isfinite(value.real())) {
            state.notFinite = true;
            state.real = value.real();
            return false;
        }
        out = Json::Value(value.real());
        return true;
    case ProtoValue::TypeBytes: {
        // One character per byte (U+0000 to U+00FF), so every byte survives the UTF-8 text.
        const std::string& bytes = value.bytesRef();
        std::wstring characters(bytes.size(), L'\0');
        std::transform(bytes.begin(), bytes.end(), characters.begin(),
                       [](char b) { return static_cast<wchar_t>(static_cast<unsigned char>(b)); });
        out = Json::Value(CodeConversion::t2utf8(characters));
        return true;
    }
    case ProtoValue::TypeString:
        out = Json::Value(CodeConversion::t2utf8(value.wideRef()));
        return true;
    case ProtoValue::TypeArray:
    case ProtoValue::TypeObject:
        if (value.isArray()) {
            out = Json::Value(Json::arrayValue);
            for (const ProtoValue& element : value.elements()) {
                if (!ProtoValueToJson(element, out.append(Json::Value()), depth + 1, state)) return false;
            }
        } else {
            out = Json::Value(Json::objectValue);
            for (const auto& member : value.members()) {
                const std::string name = CodeConversion::t2utf8(member.first);
                state.nulInName = state.nulInName || name.find('\0') != std::string::npos;
                if (!ProtoValueToJson(member.second, out[name], depth + 1, state)) return false;
            }
        }
        return true;
    }
    return false;
}

bool JsonStr2ProtoValue(const std::wstring& text, ProtoValue& out) { return Parse(nullptr, &text, out); }

bool JsonStr2ProtoValue(const std::string& utf8Text, ProtoValue& out) { return Parse(&utf8Text, nullptr, out); }

bool ProtoValue2JsonStr(const ProtoValue& value, std::string& out) {
    Json::Value json;
    WriteState state;
    if (!ProtoValueToJson(value, json, 0, state)) {
        if (state.tooDeep) QXLOG(2, kLogSource, L"ProtoValue2JsonStr failed: nesting deeper than %d levels", kMaxDepth);
        if (state.notFinite)
            QXLOG(2, kLogSource, L"ProtoValue2JsonStr failed: the real %s has no JSON form", std::to_wstring(state.real));
        return false;
    }
    if (state.nulInName) {
        // StyledWriter cuts member names at a NUL; the stream writer keeps them whole, in a
        // slightly different layout.
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "   ";
        out = Json::writeString(builder, json) + "\n";
    } else {
        out = Json::StyledWriter().write(json);
    }
    return true;
}

bool ProtoValue2JsonStr(const ProtoValue& value, std::wstring& out) {
    std::string utf8;
    if (!ProtoValue2JsonStr(value, utf8)) return false;
    out = CodeConversion::utf82t(utf8);
    return true;
}

}  // namespace ProtoValueJsonConvertor

JsonConfigReader::JsonConfigReader(const std::wstring& path) { LoadJsonFile(path); }

bool JsonConfigReader::LoadJsonFile(const std::wstring& path) {
    if (path.empty() || !FileUtils::IsPathFileExists(path)) return false;
    const int64_t size = FileUtils::GetFileSize(path);
    // The buffer is sized in 32 bits: files of 4 GB or more are refused.
    if (size <= 0 || size >= static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) return false;
    std::string text;
    try {
        text.assign(static_cast<size_t>(size), '\0');  // may be more than the memory allowed
        CFileEx file;
        if (!file.Open(path, CFileEx::modeRead | CFileEx::typeBinary)) return false;
        // Read stops at the end of the file; a file that shrank meanwhile is not taken in part.
        const size_t read = file.Read(&text[0], static_cast<size_t>(size));
        file.Close();
        if (read != static_cast<size_t>(size)) return false;
    } catch (const CFileExException&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    text.resize(std::char_traits<char>::length(text.c_str()));  // up to the first NUL
    return ProtoValueJsonConvertor::JsonStr2ProtoValue(text, m_root);
}
