/*
 * Checks how the answers to OPTIONS /simulations and OPTIONS /users/{user_id}/alphas are read,
 * written back and fetched. The reading tests send a body through the reader and then the writer
 * and compare the resulting text, which shows at once what is kept, dropped, renamed and
 * reordered. The fetch tests go through the fake platform and look at the path, the Accept header,
 * the logins and the error messages. The helpers that build deeply nested bodies serve both the
 * reading and the fetch tests.
 */
#include "wqb/client/options.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json/reader.h"
#include "common/json/writer.h"
#include "wqb/client/discovery_test_fixture.h"

namespace signalyard::wqb::client {
namespace {

// Folds both outcomes into one string, so a table can compare results directly and a failed
// expectation prints the reason. The text is not the input again: "type" is read but "fieldType"
// is written.
std::string simulation_result(const std::string& body) {
  auto parsed = json::read_text<SimulationOptionsResponseDto>(body);
  if (!parsed) return "error: " + parsed.error().full_text();
  return json::dump(write_simulation_options(*parsed));
}

// The same round trip for the alpha list, whose record holds the GET action instead of POST.
std::string alpha_result(const std::string& body) {
  auto parsed = json::read_text<AlphaListOptionsResponseDto>(body);
  if (!parsed) return "error: " + parsed.error().full_text();
  return json::dump(write_alpha_list_options(*parsed));
}

// The prefix is unambiguous, because a successful result is a JSON object and starts with a brace.
bool is_error(const std::string& result) { return result.rfind("error: ", 0) == 0; }

// Shaped like the platform's answer to OPTIONS /simulations, with its fields in the platform's
// own order, a GET action beside POST and keys the record does not hold.
constexpr const char* kSimulationOptionsBody = R"({
  "name": "Simulation List",
  "actions": {
    "GET": {"limit": {"type": "integer", "required": false, "readOnly": false, "label": "Limit"}},
    "POST": {
      "type": {"type": "choice", "required": true, "readOnly": false, "label": "Type",
               "choices": [{"value": "REGULAR", "label": "Regular"}]},
      "settings": {
        "type": "nested object", "required": true, "readOnly": false, "label": "Settings",
        "help_text": "ignored",
        "children": {
          "universe": {"type": "choice", "required": true, "readOnly": false, "label": "Universe",
                       "choices": {"instrumentType": {"EQUITY": {"region": {"USA": [
                         {"value": "TOP3000", "label": "TOP3000"}]}}}}},
          "region": {"type": "choice", "required": true, "readOnly": false, "label": "Region",
                     "choices": {"instrumentType": {"EQUITY": [{"value": "USA", "label": "USA"},
                                                               {"value": "CHN", "label": "CHN"}]}}},
          "delay": {"type": "choice", "required": true, "readOnly": false, "label": "Delay",
                    "choices": {"region": {"USA": [{"value": 1, "label": "1"},
                                                   {"value": 0, "label": "0"}]}}},
          "truncation": {"type": "float", "required": true, "readOnly": false,
                         "label": "Truncation", "choices": [0.08, 1.0, 1e2, -3]},
          "Visualization": {"type": "boolean", "required": false, "readOnly": false,
                            "label": "Visualization", "choices": null, "children": null},
          "decay": {"type": "integer", "required": false, "readOnly": true, "label": "Decay",
                    "children": {}}
        }
      },
      "regular": {"type": "string", "required": false, "readOnly": false, "label": ""}
    }
  }
})";

// Fields come out sorted by the bytes of their names, not in the order received: regular,
// settings, type, and Visualization ahead of decay because capitals sort first. Keys unknown to
// the record, such as name, help_text and the GET action, disappear. Missing or null choices and
// children are both written as null, while an empty children object stays {}.
TEST(SimulationOptions, GoldenResultForARecordedAnswer) {
  // Choices are carried as free JSON of whatever shape arrives, a list or nested objects, with
  // object keys sorted, so label precedes value. Numbers keep their kind: 1e2 is a float and is
  // written as 100.0, while -3 stays an integer.
  EXPECT_EQ(simulation_result(kSimulationOptionsBody),
            R"({"actions":{"POST":{)"
            R"("regular":{"fieldType":"string","required":false,"readOnly":false,"label":"",)"
            R"("choices":null,"children":null},)"
            R"("settings":{"fieldType":"nested object","required":true,"readOnly":false,)"
            R"("label":"Settings","choices":null,"children":{)"
            R"("Visualization":{"fieldType":"boolean","required":false,"readOnly":false,)"
            R"("label":"Visualization","choices":null,"children":null},)"
            R"("decay":{"fieldType":"integer","required":false,"readOnly":true,"label":"Decay",)"
            R"("choices":null,"children":{}},)"
            R"("delay":{"fieldType":"choice","required":true,"readOnly":false,"label":"Delay",)"
            R"("choices":{"region":{"USA":[{"label":"1","value":1},{"label":"0","value":0}]}},)"
            R"("children":null},)"
            R"("region":{"fieldType":"choice","required":true,"readOnly":false,"label":"Region",)"
            R"("choices":{"instrumentType":{"EQUITY":[{"label":"USA","value":"USA"},)"
            R"({"label":"CHN","value":"CHN"}]}},"children":null},)"
            R"("truncation":{"fieldType":"float","required":true,"readOnly":false,)"
            R"("label":"Truncation","choices":[0.08,1.0,100.0,-3],"children":null},)"
            R"("universe":{"fieldType":"choice","required":true,"readOnly":false,)"
            R"("label":"Universe","choices":{"instrumentType":{"EQUITY":{"region":{"USA":[)"
            R"({"label":"TOP3000","value":"TOP3000"}]}}}},"children":null}}},)"
            R"("type":{"fieldType":"choice","required":true,"readOnly":false,"label":"Type",)"
            R"("choices":[{"label":"Regular","value":"REGULAR"}],"children":null}}}})");
}

// The POST value {"x":1} would not pass as a field record, yet the body is accepted, so that
// action is skipped without being checked. The child z shows that nested records are completed
// with null choices and children just like top-level ones.
TEST(AlphaListOptions, WritesTypeAndReadsOnlyTheGetAction) {
  EXPECT_EQ(alpha_result(R"({"actions":{"POST":{"x":1},"GET":{"b":{"type":"string","required":)"
                         R"(false,"readOnly":true,"label":"B","choices":["x"]},"a":{"type":"f",)"
                         R"("required":true,"readOnly":false,"label":"A","children":{"z":{"type":)"
                         R"("t","required":true,"readOnly":true,"label":"Z"}}}}}})"),
            R"({"actions":{"GET":{"a":{"type":"f","required":true,"readOnly":false,"label":"A",)"
            R"("choices":null,"children":{"z":{"type":"t","required":true,"readOnly":true,)"
            R"("label":"Z","choices":null,"children":null}}},"b":{"type":"string",)"
            R"("required":false,"readOnly":true,"label":"B","choices":["x"],"children":null}}}})");
  // An empty action is valid, but the next two lines show that the action must be there and that
  // its key is case-sensitive.
  EXPECT_EQ(alpha_result(R"({"actions":{"GET":{}}})"), R"({"actions":{"GET":{}}})");
  EXPECT_TRUE(is_error(alpha_result(R"({"actions":{"get":{}}})")));
  EXPECT_TRUE(is_error(alpha_result(R"({"actions":{"POST":{}}})")));
}

// Unknown keys beside actions are ignored, but the rest is strict. Field names may repeat, and the
// later record wins as a whole, whereas a key repeated inside one record is an error. A missing
// label is found three levels down in children, and text after the closing brace fails the body.
TEST(SimulationOptions, ReadingRules) {
  // The four required members without their braces, so a case can wrap them as they are or append
  // further keys.
  const std::string field = R"("type":"t","required":true,"readOnly":false,"label":"L")";
  struct Case {
    const char* name;
    std::string body;
    const char* expected;  // nullptr: a reading error
  };
  // In byte order "Delay" comes before "region" and "universe", since capitals have lower codes
  // than small letters. For integers, 18446744073709551615 (2^64 - 1) and -9223372036854775808
  // (-2^63) are kept exactly; one more than the larger, 2^64, no longer fits 64 bits and is
  // written as the float 1.8446744073709552e19.
  const Case cases[] = {
      {"empty action map", R"({"actions":{"POST":{}},"other":1})", R"({"actions":{"POST":{}}})"},
      {"byte order of names",
       R"({"actions":{"POST":{"universe":{)" + field + R"(},"region":{)" + field +
           R"(},"Delay":{)" + field + "}}}}",
       R"({"actions":{"POST":{"Delay":{"fieldType":"t","required":true,"readOnly":false,)"
       R"("label":"L","choices":null,"children":null},"region":{"fieldType":"t",)"
       R"("required":true,"readOnly":false,"label":"L","choices":null,"children":null},)"
       R"("universe":{"fieldType":"t","required":true,"readOnly":false,"label":"L",)"
       R"("choices":null,"children":null}}}})"},
      {"a repeated name keeps the later record",
       R"({"actions":{"POST":{"a":{)" + field +
           R"(},"a":{"type":"later","required":false,)"
           R"("readOnly":true,"label":""}}}})",
       R"({"actions":{"POST":{"a":{"fieldType":"later","required":false,"readOnly":true,)"
       R"("label":"","choices":null,"children":null}}}})"},
      {"big integers stay integers",
       R"({"actions":{"POST":{"a":{)" + field +
           R"(,"choices":[18446744073709551615,-9223372036854775808,18446744073709551616]}}}})",
       R"({"actions":{"POST":{"a":{"fieldType":"t","required":true,"readOnly":false,)"
       R"("label":"L","choices":[18446744073709551615,-9223372036854775808,)"
       R"(1.8446744073709552e19],"children":null}}}})"},
      {"fieldType in place of type",
       R"({"actions":{"POST":{"a":{"fieldType":"t","required":true,"readOnly":false,)"
       R"("label":"L"}}}})",
       nullptr},
      {"missing label deep in children",
       R"({"actions":{"POST":{"a":{)" + field + R"(,"children":{"b":{)" + field +
           R"(,"children":{"c":{"type":"t","required":true,"readOnly":false}}}}}}}})",
       nullptr},
      {"required as text",
       R"({"actions":{"POST":{"a":{"type":"t","required":"true",)"
       R"("readOnly":false,"label":"L"}}}})",
       nullptr},
      {"a key twice in one field record",
       R"({"actions":{"POST":{"a":{)" + field + R"(,"label":"again"}}}})", nullptr},
      {"children not an object", R"({"actions":{"POST":{"a":{)" + field + R"(,"children":[]}}}})",
       nullptr},
      {"action key in lower case", R"({"actions":{"post":{}}})", nullptr},
      {"no actions", R"({"POST":{}})", nullptr},
      {"trailing text", R"({"actions":{"POST":{}}} [])", nullptr},
  };
  for (const auto& c : cases) {
    const std::string result = simulation_result(c.body);
    if (c.expected == nullptr) {
      EXPECT_TRUE(is_error(result)) << c.name << ": " << result;
    } else {
      EXPECT_EQ(result, c.expected) << c.name;
    }
  }
}

// Nesting depth: `levels` objects and arrays inside each other, the body's object counted.
std::string nested_choices(int levels) {
  // {"actions":{"POST":{"a":{..., "choices": <levels - 4 arrays>}}}}
  const int arrays = levels - 4;
  // Four objects surround the arrays: the body, actions, POST and a. For 127 levels that leaves
  // 123 arrays. The argument must be at least 4, because a negative count would turn into a huge
  // string length.
  return R"({"actions":{"POST":{"a":{"type":"t","required":true,"readOnly":false,"label":"L",)"
         R"("choices":)" +
         std::string(arrays, '[') + std::string(arrays, ']') + "}}}}";
}

// Each record adds two levels, the map of names and the record itself. With the body, actions and
// the innermost {} the depth is 2 * records + 3, so 61 records make 125 levels and 100 make 203.
std::string nested_children(int records) {
  std::string body = R"({"actions":{"POST":)";
  for (int i = 0; i < records; ++i) {
    body += R"({"a":{"type":"t","required":true,"readOnly":false,"label":"L","children":)";
  }
  body += "{}";
  // Closes the record and its map for each round; the return below closes actions and the body.
  for (int i = 0; i < records; ++i) body += "}}";
  return body + "}}";
}

// The limit lies between 127 levels, which are read, and 128, which are refused. It holds for free
// JSON in choices as well as for typed records in children, where 125 levels pass and 203 fail.
TEST(SimulationOptions, NestingIsLimitedWithoutACrash) {
  EXPECT_FALSE(is_error(simulation_result(nested_choices(127))));
  EXPECT_TRUE(is_error(simulation_result(nested_choices(128))));
  EXPECT_TRUE(is_error(simulation_result(nested_choices(200))));
  EXPECT_FALSE(is_error(simulation_result(nested_children(61))));
  EXPECT_TRUE(is_error(simulation_result(nested_children(100))));
  // About 200,000 levels. The reader has to give up while descending, since following such input
  // to its end by recursion could exhaust the stack.
  const std::string refused = simulation_result(nested_children(100000));
  // The message proves that the depth was the reason for the refusal and not some other reading
  // error. On failure just the start of the text is printed.
  EXPECT_NE(refused.find("recursion limit exceeded"), std::string::npos) << refused.substr(0, 200);
}

using testing::CatalogueBrain;

// Without an argument the id of the logged-in account is used. A given id must stay one segment of
// the path, so slash, question mark, hash and space are escaped. An id of ".." has its dots
// escaped too, because a plain dot segment can be removed when a URL is resolved; in "../x" the
// escaped slash already prevents that.
TEST(FetchAlphaListOptions, TheUserIdIsOneEncodedPathSegment) {
  struct Case {
    std::optional<std::string> user_id;
    const char* path;
    const char* decoded;
  };
  const Case cases[] = {
      {std::nullopt, "/users/AB12345/alphas", "AB12345"},
      {"../x", "/users/..%2Fx/alphas", "../x"},
      {"..", "/users/%2E%2E/alphas", ".."},
      {"a b?c#d", "/users/a%20b%3Fc%23d/alphas", "a b?c#d"},
  };
  for (const auto& c : cases) {
    CatalogueBrain fake;
    std::string seen;
    // The handler notes the id after the fake has decoded it. Together with the raw path checked
    // below, this shows that the encoding is right on the wire and gives back the original id.
    fake.brain.route("OPTIONS", "/users/{user_id}/alphas",
                     [&seen](fakes::FakeBrainServer&, const fakes::BrainCall& call) {
                       seen = call.param("user_id");
                       return fakes::FakeAnswer::json(R"({"actions":{"GET":{}}})");
                     });
    const auto result = fetch_alpha_list_options(fake.context, c.user_id);
    ASSERT_TRUE(result) << c.path << ": " << result.error().full_text();
    EXPECT_EQ(json::dump(*result), R"({"actions":{"GET":{}}})");
    // Requests are looked up by the route pattern, not by the concrete path, so one call fits
    // every case.
    const auto sent = fake.brain.requests_to("OPTIONS", "/users/{user_id}/alphas");
    ASSERT_EQ(sent.size(), 1u) << c.path;
    EXPECT_EQ(sent[0].path, c.path);
    EXPECT_EQ(seen, c.decoded);
    // The versioned value must be the sole Accept header, not one added beside a default. The
    // version belongs to the endpoint: 4.0 here, 3.0 for /simulations.
    EXPECT_EQ(sent[0].header_count("Accept"), 1u);
    EXPECT_EQ(sent[0].header("Accept"), "application/json;version=4.0");
  }
}

// An empty id is not the same as no id: it does not fall back to the account's own, but fails
// while the request is being built, as the path /users//alphas in the message shows.
TEST(FetchAlphaListOptions, AnEmptyUserIdIsRefusedBeforeAnyRequest) {
  CatalogueBrain fake;
  const auto result = fetch_alpha_list_options(fake.context, std::string());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to build OPTIONS /users//alphas request");
  EXPECT_EQ(fake.brain.count("OPTIONS", "/users/{user_id}/alphas"), 0u);
}

// A 401 leads to one new login and one resend. A 403 does so only when its body carries the phrase
// about missing credentials; otherwise it is final after one request. Here the outer message
// leaves out the status number.
TEST(FetchSimulationOptions, ReloginRuleAndTexts) {
  struct Case {
    const char* name;
    std::vector<fakes::FakeAnswer> answers;
    // Includes the first login, so a case without a rejection has 1.
    std::size_t logins;
    std::size_t requests;
    const char* error;  // nullptr: success
  };
  using fakes::FakeAnswer;
  // The last two cases show that an answer the reader refuses, for a wrong action key or for 200
  // levels of nesting, surfaces as a parse error and is not requested again.
  const Case cases[] = {
      {"401 then 200", {FakeAnswer::json("", 401)}, 2, 2, nullptr},
      {"401 twice",
       {FakeAnswer::json("", 401), FakeAnswer::json("", 401)},
       2,
       2,
       "OPTIONS /simulations returned error status"},
      {"403 with the phrase",
       {FakeAnswer::json(R"({"detail":"Authentication credentials were not provided."})", 403)},
       2,
       2,
       nullptr},
      {"403 otherwise",
       {FakeAnswer::json("no", 403)},
       1,
       1,
       "OPTIONS /simulations returned error status"},
      {"unparsable",
       {FakeAnswer::json(R"({"actions":{"post":{}}})")},
       1,
       1,
       "failed to parse OPTIONS /simulations response"},
      {"200-level nesting",
       {FakeAnswer::json(nested_choices(200))},
       1,
       1,
       "failed to parse OPTIONS /simulations response"},
  };
  for (const auto& c : cases) {
    CatalogueBrain fake;
    // Scripted answers are used up in order, each for one request. After them the fake gives its
    // normal answer, the empty POST map expected below, which is why one scripted 401 ends in
    // success.
    for (const auto& answer : c.answers) fake.brain.script("OPTIONS", "/simulations", answer);
    const auto result = fetch_simulation_options(fake.context);
    if (c.error == nullptr) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().full_text();
      EXPECT_EQ(json::dump(*result), R"({"actions":{"POST":{}}})") << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), c.error) << c.name;
    }
    EXPECT_EQ(fake.logins(), c.logins) << c.name;
    const auto sent = fake.brain.requests_to("OPTIONS", "/simulations");
    // An ASSERT, because sent[0] is read next and must exist.
    ASSERT_EQ(sent.size(), c.requests) << c.name;
    EXPECT_EQ(sent[0].header("Accept"), "application/json;version=3.0") << c.name;
    EXPECT_EQ(sent[0].header_count("Accept"), 1u) << c.name;
  }
}

}  // namespace
}  // namespace signalyard::wqb::client
