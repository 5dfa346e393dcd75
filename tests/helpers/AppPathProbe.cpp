// Writes "ready", waits for a line on stdin, then writes the program's full path and name as the
// library reports them, one a line (UTF-8). A test replaces the program on disk in between, as a
// self-update does.
#include <iostream>
#include <string>

#include "qxvannic/CommonUtilsPaths.h"
#include "tavrin/CodeConversion.h"

int main() {
    std::cout << "ready" << std::endl;
    std::string line;
    std::getline(std::cin, line);
    std::cout << CodeConversion::w2utf8(CommonUtils::GetAppFullPath()) << '\n'
              << CodeConversion::w2utf8(CommonUtils::GetAppName(nullptr)) << std::endl;
    return std::cout ? 0 : 1;
}
