// The OpenAPI description the server gives at /openapi.json, and that the tests check its
// answers against. The answers may carry more keys than listed; the ones listed are always there.
#include "timetable/assets.h"

// A raw string that ends only at its json delimiter, so quotes and parentheses need no escaping.
// The schemas mirror the keys TrainJson and PlaceJson write: renaming or dropping one there must
// be matched here, above all in the required lists. Unlisted keys such as associations and
// documentsRead are allowed because no schema forbids additional properties. The patterns limit
// form only: Date takes years 1900 to 2999 but would let 2025-13-45 through, which leaves the
// calendar to the date parser. Clock runs from 00:00 to 23:59. Train's vstp is nullable for the
// state without a schedule; PlaceCall's is not.
const std::string_view kOpenApiJson = R"json({
  "openapi": "3.0.3",
  "info": {
    "title": "Daybrook planwright timetable",
    "version": "1",
    "description": "What runs, where and when, on a given day: a train's run on a date, and the calls at a place in a time window, with the STP rules resolved. Times are ISO 8601 local times of Europe/London with their offset. Read-only."
  },
  "paths": {
    "/v1/trains/{uid}/{date}": {
      "get": {
        "operationId": "getTrain",
        "summary": "A train's run on a date: the schedule that applies and its calls in order",
        "parameters": [
          {"name": "uid", "in": "path", "required": true, "description": "The train UID",
           "schema": {"type": "string", "pattern": "^[A-Z0-9]{6}$"}, "example": "Z90001"},
          {"name": "date", "in": "path", "required": true,
           "description": "The day the train leaves its origin",
           "schema": {"$ref": "#/components/schemas/Date"}, "example": "2025-05-20"}
        ],
        "responses": {
          "200": {"description": "The run; runs is false when a cancellation (C) wins",
                  "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Train"}}}},
          "400": {"$ref": "#/components/responses/BadRequest"},
          "404": {"$ref": "#/components/responses/NotFound"},
          "503": {"$ref": "#/components/responses/Unavailable"}
        }
      }
    },
    "/v1/locations/{code}/{date}": {
      "get": {
        "operationId": "getCalls",
        "summary": "The trains that call at a place at a time in a window of a local day, in time order",
        "parameters": [
          {"name": "code", "in": "path", "required": true,
           "description": "A CRS code (every TIPLOC that carries it) or a TIPLOC",
           "schema": {"type": "string", "pattern": "^[A-Z0-9]{1,7}$"}, "example": "XMT"},
          {"name": "date", "in": "path", "required": true, "description": "The local day",
           "schema": {"$ref": "#/components/schemas/Date"}, "example": "2025-05-20"},
          {"name": "from", "in": "query", "required": false,
           "description": "The window's first minute, included (default 00:00)",
           "schema": {"$ref": "#/components/schemas/Clock"}},
          {"name": "to", "in": "query", "required": false,
           "description": "The window's last minute, included (default 23:59); a to before from is refused (400)",
           "schema": {"$ref": "#/components/schemas/Clock"}}
        ],
        "responses": {
          "200": {"description": "The calls; an empty list when none is in the window",
                  "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Place"}}}},
          "400": {"$ref": "#/components/responses/BadRequest"},
          "404": {"$ref": "#/components/responses/NotFound"},
          "503": {"$ref": "#/components/responses/Unavailable"}
        }
      }
    }
  },
  "components": {
    "schemas": {
      "Date": {"type": "string", "format": "date",
               "pattern": "^(19|2[0-9])[0-9]{2}-[0-9]{2}-[0-9]{2}$"},
      "Clock": {"type": "string", "pattern": "^([01][0-9]|2[0-3]):[0-5][0-9]$"},
      "Time": {"type": "string", "format": "date-time", "nullable": true,
               "description": "ISO 8601 local time with its offset, or null for none"},
      "Text": {"type": "string", "nullable": true, "description": "Text, or null when the record has none"},
      "TrainCall": {
        "type": "object",
        "required": ["tiploc", "publicArrival", "publicDeparture", "workingArrival",
                     "workingDeparture", "isPublic"],
        "properties": {
          "tiploc": {"type": "string"},
          "name": {"$ref": "#/components/schemas/Text"},
          "publicArrival": {"$ref": "#/components/schemas/Time"},
          "publicDeparture": {"$ref": "#/components/schemas/Time"},
          "workingArrival": {"$ref": "#/components/schemas/Time"},
          "workingDeparture": {"$ref": "#/components/schemas/Time"},
          "isPublic": {"type": "boolean"}
        }
      },
      "Train": {
        "type": "object",
        "required": ["trainUid", "date", "runs", "stpIndicator", "vstp", "headcode", "operator",
                     "calls"],
        "properties": {
          "trainUid": {"type": "string"},
          "date": {"type": "string", "format": "date"},
          "runs": {"type": "boolean"},
          "cancelled": {"type": "boolean"},
          "stpIndicator": {"$ref": "#/components/schemas/Text"},
          "vstp": {"type": "boolean", "nullable": true},
          "headcode": {"$ref": "#/components/schemas/Text"},
          "operator": {"$ref": "#/components/schemas/Text"},
          "calls": {"type": "array", "items": {"$ref": "#/components/schemas/TrainCall"}}
        }
      },
      "PlaceCall": {
        "type": "object",
        "required": ["trainUid", "runDate", "headcode", "operator", "stpIndicator", "vstp",
                     "tiploc", "publicArrival", "publicDeparture", "workingArrival",
                     "workingDeparture", "origin", "destination"],
        "properties": {
          "trainUid": {"type": "string"},
          "runDate": {"type": "string", "format": "date"},
          "headcode": {"$ref": "#/components/schemas/Text"},
          "operator": {"$ref": "#/components/schemas/Text"},
          "stpIndicator": {"$ref": "#/components/schemas/Text"},
          "vstp": {"type": "boolean"},
          "tiploc": {"type": "string"},
          "name": {"$ref": "#/components/schemas/Text"},
          "publicArrival": {"$ref": "#/components/schemas/Time"},
          "publicDeparture": {"$ref": "#/components/schemas/Time"},
          "workingArrival": {"$ref": "#/components/schemas/Time"},
          "workingDeparture": {"$ref": "#/components/schemas/Time"},
          "isPublic": {"type": "boolean"},
          "at": {"type": "string", "format": "date-time",
                 "description": "The time that placed the call in the window"},
          "origin": {"type": "string"},
          "originName": {"$ref": "#/components/schemas/Text"},
          "destination": {"type": "string"},
          "destinationName": {"$ref": "#/components/schemas/Text"}
        }
      },
      "Place": {
        "type": "object",
        "required": ["location", "date", "calls"],
        "properties": {
          "location": {"type": "string"},
          "date": {"type": "string", "format": "date"},
          "from": {"$ref": "#/components/schemas/Clock"},
          "to": {"$ref": "#/components/schemas/Clock"},
          "tiplocs": {"type": "array", "items": {"type": "string"}},
          "calls": {"type": "array", "items": {"$ref": "#/components/schemas/PlaceCall"}}
        }
      },
      "Problem": {
        "type": "object",
        "description": "RFC 9457 problem details",
        "required": ["type", "title", "status", "detail"],
        "properties": {
          "type": {"type": "string"},
          "title": {"type": "string"},
          "status": {"type": "integer"},
          "detail": {"type": "string"}
        }
      }
    },
    "responses": {
      "BadRequest": {"description": "A malformed path or query; no query was made",
                     "content": {"application/problem+json": {"schema": {"$ref": "#/components/schemas/Problem"}}}},
      "NotFound": {"description": "No schedule of the train runs on the date, or no such place",
                   "content": {"application/problem+json": {"schema": {"$ref": "#/components/schemas/Problem"}}}},
      "Unavailable": {"description": "The timetable database did not answer",
                      "content": {"application/problem+json": {"schema": {"$ref": "#/components/schemas/Problem"}}}}
    }
  }
}
)json";
