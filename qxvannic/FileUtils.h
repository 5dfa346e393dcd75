#pragma once

// Free helpers of namespace FileUtils.
