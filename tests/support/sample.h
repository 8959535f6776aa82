// The sample message the unit tests, the database tests and the benchmarks share, and the
// record the service makes of it.
#pragma once

#include <string>

#include "pkg/database/records.h"

// A fixture file's contents (tests/fixtures/NAME); empty when it cannot be read.
std::string Fixture(const std::string& name);

// A VSTP body whose schedule object holds the given members, written as JSON.
std::string WithSchedule(const std::string& members);

// What the conversion makes of tests/fixtures/vstp-create-speed.json: every field set, with
// public, passing and terminating stops. trainUid replaces the fixture's "C12345", so tests
// sharing a database can keep their documents apart.
database::Service SampleService(const std::string& trainUid = "C12345");
