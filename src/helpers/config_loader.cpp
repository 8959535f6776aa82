#include "helpers/config_loader.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/digits.h"
#include "base/file.h"
#include "log/escape.h"

namespace {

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
    text("cif_url", "DYB_CIF_URL", "/cif/url",
         "https://publicdatafeeds.networkrail.co.uk/ntrod/CifFileAuthenticate", false,
         &Configuration::CifUrl),
    text("cif_state_dir", "DYB_CIF_STATE_DIR", "/cif/state_dir", "/var/lib/planwright", false,
         &Configuration::CifStateDir),
    text("cif_metrics_file", "DYB_CIF_METRICS_FILE", "/cif/metrics_file", "", false,
         &Configuration::CifMetricsFile),
    text("cif_ca_file", "DYB_CIF_CA_FILE", "/cif/ca_file", "", false, &Configuration::CifCaFile),
    // 5.5 hours: the packaged unit stops a run at 6, so the run ends itself first and cleans up.
    text("cif_run_limit", "DYB_CIF_RUN_LIMIT", "/cif/run_limit", "19800", false,
         &Configuration::CifRunLimitSeconds),
    text("cif_full_every_days", "DYB_CIF_FULL_EVERY_DAYS", "/cif/full_every_days", "7", false,
         &Configuration::CifFullEveryDays),
    text("cif_max_skipped_percent", "DYB_CIF_MAX_SKIPPED_PERCENT", "/cif/max_skipped_percent", "1",
         false, &Configuration::CifMaxSkippedPercent),
    text("timetable_address", "DYB_TIMETABLE_ADDRESS", "/timetable/address", "127.0.0.1:8380",
         false, &Configuration::TimetableAddress),
};

// Past a year a limit means nothing, and a larger one would overflow the clock.
constexpr uint64_t kMaxCifRunLimit = 365ULL * 24 * 3600;

// Stores a value in the field the setting fills.
void store(Configuration& cfg, const Setting& s, const std::string& value) {
  if (s.Switch) {
    cfg.*s.Switch = value == "on";
  } else {
    cfg.*s.Text = value;
  }
}

// Where the setting's value comes from, with the configuration directory read for this load.
ConfigParameter sourceOf(const Setting& s, const std::string& dir) {
  return {s.EnvVar, dir + s.File, s.Default, s.Required};
}

// The first source that gives the setting a value: its environment variable (even when empty),
// its file (byte for byte, nothing trimmed), its default; else nothing.
std::optional<std::string> lookUp(const ConfigParameter& p) {
  if (const char* env = std::getenv(p.EnvVarName.c_str())) return env;
  if (auto contents = dyb::ReadWholeFile(p.ConfFilePath)) return contents;
  if (!p.DefaultValue.empty()) return p.DefaultValue;
  return std::nullopt;
}

// The feed's settings are those whose keys start "nrod_".
bool feedSetting(const Setting& s) { return std::string_view(s.Key).starts_with("nrod_"); }

}  // namespace

std::string ConfDir() {
  const char* v = std::getenv("DYB_CONF_DIR");
  return (v && *v) ? v : "/dyb/conf";
}

void Configuration::setConfigValue(const std::string& key, const std::string& value) {
  for (const Setting& s : kSettings) {
    if (key != s.Key) continue;
    store(*this, s, value);
    return;
  }
}

dyb::Result<Configuration> LoadConfig(ConfigFor use) {
  Configuration cfg;
  const std::string dir = ConfDir();
  for (const Setting& s : kSettings) {
    const ConfigParameter source = sourceOf(s, dir);
    const bool required =
        source.FailIfAbsent && (use != ConfigFor::DatabaseOnly || !feedSetting(s));
    if (auto value = lookUp(source)) {
      cfg.setConfigValue(s.Key, *value);
    } else if (required) {
      return dyb::Fail(std::string("Failed to load configuration: ") + s.Key +
                       " is required but not set");
    }
  }
  return cfg;
}

namespace {

// A whole number from 0 to max, digits alone; else a failure naming the setting, in the words
// of the loader's own.
dyb::Result<uint64_t> wholeNumber(const char* key, const char* what, const std::string& text,
                                  uint64_t max) {
  std::optional<uint64_t> n = dyb::ParseDigits(text, max + 1);
  if (!n || *n > max) {
    std::string shown;
    logdetail::AppendEscaped(shown, text);
    return dyb::Fail(std::string("Failed to load configuration: ") + key +
                     " is not a whole number of " + what + " (0 to " + std::to_string(max) +
                     "): " + shown);
  }
  return *n;
}

}  // namespace

dyb::Result<std::chrono::seconds> ParseCifRunLimit(const std::string& text) {
  dyb::Result<uint64_t> n = wholeNumber("cif_run_limit", "seconds", text, kMaxCifRunLimit);
  if (!n) return dyb::Fail(n.Error());
  return std::chrono::seconds(static_cast<int64_t>(*n));
}

dyb::Result<int64_t> ParseCifFullEveryDays(const std::string& text) {
  // A hundred years: more than any schedule lasts.
  dyb::Result<uint64_t> n = wholeNumber("cif_full_every_days", "days", text, 36500);
  if (!n) return dyb::Fail(n.Error());
  return static_cast<int64_t>(*n);
}

dyb::Result<double> ParseCifMaxSkippedPercent(const std::string& text) {
  // Whole hundredths of a percent at most: "1", "0.5", "0.25".
  const size_t dot = text.find('.');
  const std::string whole = text.substr(0, dot);
  const std::string frac = dot == std::string::npos ? "" : text.substr(dot + 1);
  std::optional<uint64_t> w = dyb::ParseDigits(whole, 101);
  std::optional<uint64_t> f =
      frac.empty() ? std::optional<uint64_t>(0) : dyb::ParseDigits(frac, 100);
  const bool ok = w && f && frac.size() <= 2 && (dot == std::string::npos || !frac.empty()) &&
                  (*w < 100 || (*w == 100 && *f == 0));
  if (!ok) {
    std::string shown;
    logdetail::AppendEscaped(shown, text);
    return dyb::Fail(
        "Failed to load configuration: cif_max_skipped_percent is not a percentage from 0 to "
        "100 (at most two decimals): " +
        shown);
  }
  const double hundredths = static_cast<double>(*w * 100 + *f * (frac.size() == 1 ? 10 : 1));
  return hundredths / 10000.0;
}

dyb::Result<ListenAddress> ParseTimetableAddress(const std::string& text) {
  dyb::Result<ListenAddress> address = ParseListenAddress(text, AnyPort::Allowed);
  if (address) return address;
  // The reason quotes the value too: both escaped, so the failure stays one line.
  std::string why, shown;
  logdetail::AppendEscaped(why, address.Error());
  logdetail::AppendEscaped(shown, text);
  return dyb::Fail("Failed to load configuration: timetable_address is not an address HOST:PORT (" +
                   why + "): " + shown);
}

// Exactly these eight lines, whatever settings the table holds: other tooling reads the dump as
// it stands, so settings added since (the feed's host and port, db_options, the switches, the
// metrics address) stay out of it.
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
