// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "ServiceDirectory.h"

#include <binder/HostServiceDirectory.h>

namespace kivd {

std::string serviceDirectory() { return android::hostbinder::serviceDirectory(); }

std::string directoryProblem(const std::string& dir) {
    return android::hostbinder::serviceDirectoryProblem(dir);
}

std::string nameProblem(const std::string& name) {
    return android::hostbinder::serviceNameProblem(name);
}

std::string nameHolder(const std::string& dir, const std::string& name) {
    return android::hostbinder::serviceNameHolder(dir, name);
}

}  // namespace kivd
