/*
 * Runs the setup hook once and writes its error, if there is one, to stderr; both paths return 1.
 */
#include "shell/shell.h"

#include <iostream>

namespace ledora::shell {

int run(const ApplicationContext&, std::function<Status()> setup, CommandHandler) {
    if (auto rc = setup(); !rc) {
        std::cerr << "Failed to setup app: error encountered during setup hook: " << rc.error() << "\n";
        return 1;
    }
    std::cerr << "The desktop window is not built yet.\n";
    return 1;
}

}  // namespace ledora::shell
