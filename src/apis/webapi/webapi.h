// The conventions shared by every web API handler and the agent endpoints:
// reading the input (a POST body, or the JSON of the GET parameter "data"),
// and the replies, always status 200 with content type "application/json": a
// result record, {} or one of the fixed error forms. A handler returns its
// reply (ApiReply): the success record, or an ApiError whose kind picks the
// error form and whose reason goes to the request's log line; Respond, the
// one writer, writes either. Every refusal has its reason's plain words,
// which go with the reply in the header "X-Korvane-Reason" (kReasonHeader):
// the field and rule at fault, the name that is taken and by what, the thing
// named that is not there (any more), the regular expression's fault, or the
// storage step that failed and what stands behind it. The pages read them
// and show them beside the field: the body and status stay the fixed ones
// callers compare, also where the words say more than the body (a service
// deleted behind the open page is "database error", its words say so). A
// body the server could not read (beyond its size bound, or chunked in a way
// that does not parse) is answered {"error":"error reading request"}. Called
// on connection threads.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/webapi/reply.h"
#include "httpd/types.h"
#include "util/error.h"
#include "util/json.h"
#include "util/log.h"
#include "util/percent.h"

namespace apis {

// Decoded query parameters (util::ParseQuery with the HTML form rules).
using util::QueryValues;

// The first value of key, or the empty text.
std::string FirstValue(const QueryValues& q, const std::string& key);

// What went wrong, by the reply it gets:
enum class ApiErrorKind {
  kReadRequest,     // {"error":"error reading request"}: the body could not be read
  kBadJson,         // {"error":"bad json"}: the body or "data" is not JSON of the request record
  kBadParams,       // {"error":"bad params"}: a malformed query, or no "data"
  kBadQueryParams,  // {"error":"bad query params"}: a datapoints query parameter
  kBadRequest,      // {"error":"bad request"}: an agent report failed its check
  kBadInput,        // {"error":"bad input"}: the request failed the handler's checks
  kDatabase,        // {"error":"database error"}: a storage operation failed
  kBackend,         // {"error":"backend error"}: a storage or alerting operation failed
  kJson,            // {"error":"json error"}: a settings record could not be encoded
  kNotImplemented,  // {"error":"not implemented"}: a group kind with no creation
  kExists,          // {"exists":true}: the name is taken
  kNotFound,        // {"notfound":true}: the named thing does not exist
  kRxError,         // {"rxerror": text}: a regular expression that does not compile
};

struct ApiError {
  ApiErrorKind kind = ApiErrorKind::kBadInput;
  Reason why;          // the request's log line, when not empty, and its words
  std::string rxText;  // kRxError: the text of the reply
};
using ApiReply = Reply<ApiError>;

ApiError ReadRequestError(Reason why);
ApiError BadJson(Reason why);
ApiError BadParams(Reason why);
ApiError BadQueryParams(Reason why);
ApiError BadRequest(Reason why = {});
ApiError BadInput(Reason why = {});
ApiError DatabaseError(Reason why = {});
ApiError BackendError(Reason why = {});
ApiError JsonError(Reason why = {});
ApiError NotImplemented(Reason why = {});
ApiError Exists(Reason why = {});
ApiError NotFound(Reason why = {});
ApiError RxError(std::string text, std::string words = {});

// The words of a request that storage failed: what could not be done and
// what stands behind the error (StorageFaultWords, store/storage_steps.h):
// "the services could not be read: the server's storage failed (the server
// log says why)". No log line: storage wrote its own.
Reason FailedInStorage(std::string_view what, const util::Error& err);
// The words of a name that storage refused as taken, given what NameHolder
// found bearing it: "the name \"ops\" is taken by a source group: choose
// another"; when it found nothing because its reads failed, that the name
// could not be checked (storage's check takes such a failure for a name that
// is taken).
std::string NameTakenWords(const std::string& name, const std::pair<std::string, util::Error>& holder);

// {}
ApiReply Ok();
// The test-send outcome {"result": text} and the e-mail fault {"code": n};
// words: why the request was refused, for the sender (kReasonHeader).
ApiReply Result(std::string_view text, std::string words = {});
ApiReply Code(int code, std::string words = {});
// A record (or list, or map) encoded as compact JSON. When it cannot be
// encoded the failure is logged and no reply is written: the server sends
// its empty reply.
template <class T>
ApiReply Ok(const T& value) {
  std::string out;
  if (util::Error e = util::json::Encode(value, &out)) {
    util::Logf("web api: unable to send back response: {}", e);
    return ApiReply::Nothing();
  }
  return ApiReply::Body(std::move(out));
}

// The response header that carries a reply's reason in plain words: the
// words cut as the log cuts a value (util::log::Cut: a few hundred bytes),
// every byte outside printable ASCII and every "%" percent-encoded ("%0A",
// "%C3%A9", "%25"), so that it is one header line that decodeURIComponent
// reads back.
inline constexpr const char* kReasonHeader = "X-Korvane-Reason";

// The one writer of web API replies: an error's reason goes to the log, then
// its reply; a body goes out as it is; nothing writes nothing. The words of
// an error's reason (a body's words) go in kReasonHeader.
void Respond(httpd::ResponseWriter& w, const ApiReply& reply);

// Fills the caller's record from JSON text; returns the decoding error.
using JsonDecoder = std::function<util::Error(const std::string& json)>;

// The input of a POST handler (the body) and of a GET handler with
// parameters (the JSON of "data"): what went wrong, or nothing when the
// record is filled.
std::optional<ApiError> getJson(const httpd::Request& r, const JsonDecoder& decode);
std::optional<ApiError> getJsonFromParam(const httpd::Request& r, const JsonDecoder& decode);

// The decoder that fills a record.
template <class T>
JsonDecoder Into(T* record) {
  return [record](const std::string& text) { return util::json::Decode(text, record); };
}

}  // namespace apis
