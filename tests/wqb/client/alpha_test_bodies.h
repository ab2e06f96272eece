// Alpha answers as BRAIN sends them, for the alpha record, reading and call tests.
#pragma once

#include <string>

namespace signalyard::wqb::client::test_bodies {

// Every one of the 29 keys, with nested blocks, checks and competitions.
inline const std::string kFullAlpha = R"json({
  "id": "kqx7Vz1",
  "type": "REGULAR",
  "author": "AB12345",
  "settings": {"instrumentType": "EQUITY", "region": "USA", "universe": "TOP3000", "delay": 1,
               "decay": 5, "neutralization": "SUBINDUSTRY", "truncation": 0.08,
               "pasteurization": "ON", "unitHandling": "VERIFY", "nanHandling": "ON",
               "maxTrade": "OFF", "maxPosition": "OFF", "language": "FASTEXPR",
               "visualization": false, "startDate": "2018-01-20", "endDate": "2023-01-20",
               "testPeriod": "P1Y"},
  "regular": {"code": "rank(close / open)", "description": "idea", "operatorCount": 2},
  "dateCreated": "2025-03-01T10:00:00-05:00",
  "dateSubmitted": null,
  "dateModified": "2025-03-02T10:00:00-05:00",
  "name": "s1_close",
  "favorite": true,
  "hidden": false,
  "color": "GREEN",
  "category": "PRICE_REVERSION",
  "tags": ["step1", "\u7ec4"],
  "classifications": [{"id": "DATA_USAGE:SINGLE_DATA_SET", "name": "Single Data Set Alpha"}],
  "grade": "GOOD",
  "stage": "IS",
  "status": "UNSUBMITTED",
  "is": {"pnl": 1234567, "bookSize": 20000000, "longCount": 1500, "shortCount": -2,
         "turnover": 0.1234, "returns": 0.08, "drawdown": 0.05, "margin": 0.00061,
         "sharpe": 1.58, "fitness": 1.02, "startDate": "2018-01-20",
         "checks": [{"name": "LOW_SHARPE", "result": "PASS", "limit": 1.25, "value": 1.58},
                    {"name": "IS_LADDER_SHARPE", "result": "FAIL", "limit": "1.58",
                     "value": " 1.8 ", "date": "2025-03-01", "message": "m",
                     "competitions": [{"id": "C1", "name": "Challenge"}]},
                    {"name": "SELF_CORRELATION", "result": "PENDING"}]},
  "os": null,
  "train": {"sharpe": 1.1},
  "test": {},
  "prod": null,
  "competitions": [{"id": "C1"}],
  "themes": [],
  "pyramids": [{"name": "USA/D1/PRICE", "multiplier": 1.3}],
  "pyramidThemes": {"a": 1},
  "team": "solo",
  "origin": "API"
})json";

// Only the four required members.
inline const std::string kMinimalAlpha =
    R"({"id":"a1","settings":{},"tags":[],"classifications":[]})";

}  // namespace signalyard::wqb::client::test_bodies
