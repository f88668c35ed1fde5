// Where services are published: one socket per service in one directory,
// and the rules for that directory and for service names.
#pragma once

#include <utils/Errors.h>
#include <utils/String16.h>

#include <string>
#include <vector>

namespace android {
namespace hostbinder {

constexpr size_t kMaxServiceName = 127;

// HOST_BINDER_DIR, else $XDG_RUNTIME_DIR/binder, else /tmp/binder-<uid>.
std::string serviceDirectory();

// NO_ERROR for a directory this user owns that nobody else may write to;
// NAME_NOT_FOUND when it does not exist; PERMISSION_DENIED otherwise, logged.
status_t checkServiceDirectory(const std::string& dir);

// As checkServiceDirectory, creating the directory (mode 0700) when missing.
status_t prepareServiceDirectory(const std::string& dir);

// BAD_VALUE unless `name` is a plain name: not empty, at most 127 bytes of
// UTF-8, no '/', no NUL, not starting with '.'. Gives the UTF-8 form.
status_t checkServiceName(const String16& name, std::string* utf8);

// The names of the sockets in `dir`.
std::vector<std::string> listServiceSockets(const std::string& dir);

}  // namespace hostbinder
}  // namespace android
