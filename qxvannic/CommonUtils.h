#pragma once

// Free helpers of namespace CommonUtils, one header per area.
#include "qxvannic/CommonUtilsCipher.h"
#include "qxvannic/CommonUtilsFormat.h"
#include "qxvannic/CommonUtilsIdentity.h"
#include "qxvannic/CommonUtilsIds.h"
#include "qxvannic/CommonUtilsUrl.h"
