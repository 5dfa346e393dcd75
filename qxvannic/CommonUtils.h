#pragma once

// Free helpers of namespace CommonUtils, one header per area.
#include "qxvannic/CommonUtilsUrl.h"
