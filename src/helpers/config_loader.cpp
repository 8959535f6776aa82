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

std::vector<std::pair<std::string, ConfigParameter>> parameterTable() {
  const std::string dir = ConfDir();
  return {
      {"vstp_on", {"DYB_VSTP_ON", dir + "/vstp/on", "on", false}},
      {"nrod_user", {"DYB_NROD_USER", dir + "/nrod/user", "", true}},
      {"nrod_pass", {"DYB_NROD_PASS", dir + "/nrod/pass", "", true}},
      {"nrod_host",
       {"DYB_NROD_HOST", dir + "/nrod/host", "publicdatafeeds.networkrail.co.uk", false}},
      {"nrod_port", {"DYB_NROD_PORT", dir + "/nrod/port", "61618", false}},
      {"nrod_durable", {"DYB_NROD_DURABLE", dir + "/nrod/durable", "", false}},
      {"db_host", {"DYB_DB_HOST", dir + "/db/host", "localhost", false}},
      {"db_port", {"DYB_DB_PORT", dir + "/db/port", "27017", false}},
      {"db_user", {"DYB_DB_USER", dir + "/db/user", "", true}},
      {"db_pass", {"DYB_DB_PASS", dir + "/db/pass", "", true}},
      {"db_options", {"DYB_DB_OPTIONS", dir + "/db/options", "", false}},
  };
}

}  // namespace

std::string ConfDir() {
  const char* v = std::getenv("DYB_CONF_DIR");
  return (v && *v) ? v : "/dyb/conf";
}

void Configuration::setConfigValue(const std::string& key, const std::string& value) {
  if (key == "vstp_on") {
    VstpOn = value == "on";
  } else if (key == "nrod_durable") {
    NrodDurable = value == "on";
  } else if (key == "nrod_user") {
    NrodUser = value;
  } else if (key == "nrod_pass") {
    NrodPass = value;
  } else if (key == "nrod_host") {
    NrodHost = value;
  } else if (key == "nrod_port") {
    NrodPort = value;
  } else if (key == "db_host") {
    DbHost = value;
  } else if (key == "db_pass") {
    DbPass = value;
  } else if (key == "db_user") {
    DbUser = value;
  } else if (key == "db_port") {
    DbPort = value;
  } else if (key == "db_options") {
    DbOptions = value;
  }
}

std::variant<Configuration, ConfigError> LoadConfig() {
  Configuration cfg;
  for (const auto& [key, p] : parameterTable()) {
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
