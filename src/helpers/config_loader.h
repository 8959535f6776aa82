// The service's settings, each taken from an environment variable, else a file of its own under
// the configuration directory, else a built-in default.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"
#include "helpers/listen_address.h"

// Where one setting comes from, in the order LoadConfig tries them.
struct ConfigParameter {
  std::string EnvVarName;
  std::string ConfFilePath;  // absolute
  std::string DefaultValue;  // empty: there is none
  bool FailIfAbsent = false;
};

struct Configuration {
  bool VstpOn = false;
  std::string NrodUser;
  std::string NrodPass;
  std::string DbHost;
  std::string DbPass;
  std::string DbUser;
  std::string DbPort;
  // Connection-string options ("replicaSet=rs0&tls=true"); empty for none.
  std::string DbOptions;
  // Where the feed's broker is; the public feed unless pointed at a local or relay broker.
  std::string NrodHost;
  std::string NrodPort;
  // Keep a durable subscription on the broker so restarts lose no messages.
  bool NrodDurable = false;
  // Keep every message received and not used in daybrook.deadLetters, for a replay.
  bool DeadLetters = false;
  // host:port for the Prometheus metrics listener; empty: no listener.
  std::string MetricsListen;
  // planwright-cif's downloads: the SCHEDULE files' URL at the feed, the folder its downloads
  // and lock go in, the textfile-collector file it writes (empty: none), and PEM certificates
  // to trust in place of the system's store (empty: the system's).
  std::string CifUrl;
  std::string CifStateDir;
  std::string CifMetricsFile;
  std::string CifCaFile;
  // planwright-cif's time limit for one run, whole seconds as text like the ports (0: none);
  // ParseCifRunLimit reads it.
  std::string CifRunLimitSeconds;
  // sync takes the full file afresh once the last complete full import is older than this many
  // days, so that a timetable kept by updates alone cannot drift from it; 0: never. Whole days
  // as text; ParseCifFullEveryDays reads it.
  std::string CifFullEveryDays;
  // A full file fails when more than this percentage of its schedule lines cannot be read;
  // ParseCifMaxSkippedPercent reads it.
  std::string CifMaxSkippedPercent;
  // planwright-timetable serve's HOST:PORT; ParseTimetableAddress reads it.
  std::string TimetableAddress;

  // Stores one value under its setting's key; unknown keys are ignored.
  void setConfigValue(const std::string& key, const std::string& value);
  // The debugging dump on standard output, only when DEBUG is exactly "true": the same eight
  // lines whatever settings exist (see config_loader.cpp).
  void PrintConfig() const;
};

// The configuration directory: DYB_CONF_DIR, or /dyb/conf.
std::string ConfDir();

// What the configuration is for: the service needs every required setting; a command that only
// uses the database (the SCHEDULE file importer) does without the feed's.
enum class ConfigFor { Service, DatabaseOnly };

// A complete configuration, or the failure "Failed to load configuration: KEY is required but not
// set" for the first required setting that no source gives.
dyb::Result<Configuration> LoadConfig(ConfigFor use = ConfigFor::Service);

// The cif_run_limit setting's value as a limit for SetCifRunLimit (0: none), or, for anything
// but digits up to a year's seconds, the configuration error "Failed to load configuration:
// cif_run_limit is not a whole number of seconds (0 to 31536000): VALUE". LoadConfig itself
// checks no value, so that the service never stops over planwright-cif's setting.
dyb::Result<std::chrono::seconds> ParseCifRunLimit(const std::string& text);
// The same for cif_full_every_days (whole days, at most 36500).
dyb::Result<int64_t> ParseCifFullEveryDays(const std::string& text);
// cif_max_skipped_percent ("1", "0.5": 0 to 100, two decimals at most) as a share (0.01).
dyb::Result<double> ParseCifMaxSkippedPercent(const std::string& text);
// timetable_address as the server's address (port 0: a free one), or the configuration error
// "Failed to load configuration: timetable_address is not an address HOST:PORT (...): VALUE".
dyb::Result<ListenAddress> ParseTimetableAddress(const std::string& text);
