#pragma once

// The certificate-location variables of the test process, set for one test and put back.

#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

namespace quorvel::notify {

// Sets environment variables for one test and puts the old values back afterwards.
class ScopedEnv {
 public:
  ScopedEnv() {
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      const char* value = getenv(name);
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) assign(name.c_str(), value);
  }
  static void assign(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

inline std::optional<std::string> env_value(const char* name) {
  const char* value = getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace quorvel::notify
