#include "helpers/config_loader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

// Any failure counts as a missing file: absent, a directory, or no permission.
bool readWholeFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  out = std::move(data);
  return true;
}

// One setting: its key, where LoadConfig looks for it, and the field it fills. A switch is on
// only for exactly "on"; any other setting keeps its value as given.
struct Setting {
  const char* Key;
  const char* EnvVar;
  const char* File;     // under the configuration directory
  const char* Default;  // "": none
  bool Required;
  std::string Configuration::*Text;
  bool Configuration::*Switch;
};

constexpr Setting text(const char* key, const char* env, const char* file, const char* dflt,
                       bool required, std::string Configuration::*field) {
  return {key, env, file, dflt, required, field, nullptr};
}

constexpr Setting onSwitch(const char* key, const char* env, const char* file, const char* dflt,
                           bool Configuration::*field) {
  return {key, env, file, dflt, false, nullptr, field};
}

// In the order LoadConfig visits them.
constexpr Setting kSettings[] = {
    onSwitch("vstp_on", "DYB_VSTP_ON", "/vstp/on", "on", &Configuration::VstpOn),
    text("nrod_user", "DYB_NROD_USER", "/nrod/user", "", true, &Configuration::NrodUser),
    text("nrod_pass", "DYB_NROD_PASS", "/nrod/pass", "", true, &Configuration::NrodPass),
    text("nrod_host", "DYB_NROD_HOST", "/nrod/host", "publicdatafeeds.networkrail.co.uk", false,
         &Configuration::NrodHost),
    text("nrod_port", "DYB_NROD_PORT", "/nrod/port", "61618", false, &Configuration::NrodPort),
    onSwitch("nrod_durable", "DYB_NROD_DURABLE", "/nrod/durable", "", &Configuration::NrodDurable),
    text("db_host", "DYB_DB_HOST", "/db/host", "localhost", false, &Configuration::DbHost),
    text("db_port", "DYB_DB_PORT", "/db/port", "27017", false, &Configuration::DbPort),
    text("db_user", "DYB_DB_USER", "/db/user", "", true, &Configuration::DbUser),
    text("db_pass", "DYB_DB_PASS", "/db/pass", "", true, &Configuration::DbPass),
    text("db_options", "DYB_DB_OPTIONS", "/db/options", "", false, &Configuration::DbOptions),
    onSwitch("dead_letters", "DYB_DEAD_LETTERS", "/db/dead_letters", "",
             &Configuration::DeadLetters),
    text("metrics_listen", "DYB_METRICS_LISTEN", "/metrics/listen", "", false,
         &Configuration::MetricsListen),
};

}  // namespace

std::string ConfDir() {
  const char* v = std::getenv("DYB_CONF_DIR");
  return (v && *v) ? v : "/dyb/conf";
}

void Configuration::setConfigValue(const std::string& key, const std::string& value) {
  for (const Setting& s : kSettings) {
    if (key != s.Key) continue;
    if (s.Switch) {
      this->*s.Switch = value == "on";
    } else {
      this->*s.Text = value;
    }
    return;
  }
}

std::variant<Configuration, ConfigError> LoadConfig() {
  Configuration cfg;
  const std::string dir = ConfDir();
  for (const Setting& s : kSettings) {
    const std::string key = s.Key;
    const ConfigParameter p{s.EnvVar, dir + s.File, s.Default, s.Required};
    if (const char* env = std::getenv(p.EnvVarName.c_str())) {
      cfg.setConfigValue(key, env);
      continue;
    }
    std::string contents;
    if (readWholeFile(p.ConfFilePath, contents)) {
      cfg.setConfigValue(key, contents);
      continue;
    }
    if (!p.DefaultValue.empty()) {
      cfg.setConfigValue(key, p.DefaultValue);
      continue;
    }
    if (p.FailIfAbsent) {
      return ConfigError{"Failed to load configuration: " + key + " is required but not set"};
    }
  }
  return cfg;
}

void Configuration::PrintConfig() const {
  const char* debug = std::getenv("DEBUG");
  if (!debug || std::string(debug) != "true") return;
  std::string out = "Configuration:\n";
  out += "VstpOn:  " + std::string(VstpOn ? "true" : "false") + "\n";
  out += "NrodUser:  " + NrodUser + "\n";
  out += "NrodPass:  ********\n";
  out += "DbHost:  " + DbHost + "\n";
  out += "DbUser:  " + DbUser + "\n";
  out += "DbPass:  ********\n";
  out += "DbPort:  " + DbPort + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}
