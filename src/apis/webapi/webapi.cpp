/*
 * Turns handler outcomes into web API replies: each ApiError kind maps to one fixed JSON body, and
 * Respond logs an error's reason, then writes status 200 with that body or the success body,
 * carrying any plain words in a percent-encoded header. The input readers first check for a body
 * read error or a malformed query, then run the caller's decoder, keeping its text for the log and
 * giving the sender fixed words.
 */
#include "apis/webapi/webapi.h"

#include "apis/store/storage_steps.h"

#include "util/log.h"
#include "util/percent.h"
#include "util/utf8.h"

namespace apis {
// A missing key and a key with no values both give the empty text; for "data=a&data=b" the result
// is "a".
std::string FirstValue(const QueryValues& q, const std::string& key) {
  auto it = q.find(key);
  return it == q.end() || it->second.empty() ? std::string() : it->second.front();
}

namespace {

// {"key":text}, the text quoted by the JSON layer's rules.
std::string textReply(const char* key, std::string_view text) {
  return util::json::ToJson(util::json::Object().Add(key, std::string(text)));
}

// The words of a request whose JSON does not decode. The decoder's own
// text is for the log alone: it may quote a value of the request.
constexpr const char* kNotTheRecord = "the request is not JSON of the record this call takes";

// rxText stays empty here: only RxError fills it.
ApiError make(ApiErrorKind kind, Reason why) { return ApiError{kind, std::move(why), {}}; }

// The body of an error's reply: the fixed texts of the web API.
std::string errorBody(const ApiError& e) {
  // Every kind except kExists, kNotFound and kRxError shares the {"error": text} form; kRxError
  // puts the expression's text in the body.
  switch (e.kind) {
    case ApiErrorKind::kReadRequest: return textReply("error", "error reading request");
    case ApiErrorKind::kBadJson: return textReply("error", "bad json");
    case ApiErrorKind::kBadParams: return textReply("error", "bad params");
    case ApiErrorKind::kBadQueryParams: return textReply("error", "bad query params");
    case ApiErrorKind::kBadRequest: return textReply("error", "bad request");
    case ApiErrorKind::kBadInput: return textReply("error", "bad input");
    case ApiErrorKind::kDatabase: return textReply("error", "database error");
    case ApiErrorKind::kBackend: return textReply("error", "backend error");
    case ApiErrorKind::kJson: return textReply("error", "json error");
    case ApiErrorKind::kNotImplemented: return textReply("error", "not implemented");
    case ApiErrorKind::kExists: return "{\"exists\":true}";
    case ApiErrorKind::kNotFound: return "{\"notfound\":true}";
    case ApiErrorKind::kRxError: return textReply("rxerror", e.rxText);
  }
  // Reached only by a value outside the listed kinds.
  return textReply("error", "bad input");
}

// The header value of a reason's words (kReasonHeader): cut as the log cuts
// a value, invalid UTF-8 replaced, then every byte outside printable ASCII
// and every "%" written as %XX.
std::string headerWords(std::string_view words) {
  // Cutting comes first, so the bound applies to the words before encoding; the encoded header can
  // be longer, each escaped byte taking three characters.
  return util::PercentEncodeUnprintable(util::utf8::Sanitize(util::log::Cut(words)));
}

void writeJson(httpd::ResponseWriter& w, std::string_view json, std::string_view words) {
  // Both headers are set before WriteHeader, and the status is 200 for error replies as for
  // successes.
  if (!words.empty()) w.Header().Set(kReasonHeader, headerWords(words));
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  // Once the status is written, a failed body write can only be logged.
  if (httpd::WriteResult wr = w.Write(json); wr.err) util::Logf("web api: error writing response: {}", wr.err);
}

}  // namespace

// Each wraps its reason with the kind that picks errorBody's fixed text.
ApiError ReadRequestError(Reason why) { return make(ApiErrorKind::kReadRequest, std::move(why)); }
ApiError BadJson(Reason why) { return make(ApiErrorKind::kBadJson, std::move(why)); }
ApiError BadParams(Reason why) { return make(ApiErrorKind::kBadParams, std::move(why)); }
ApiError BadQueryParams(Reason why) { return make(ApiErrorKind::kBadQueryParams, std::move(why)); }
ApiError BadRequest(Reason why) { return make(ApiErrorKind::kBadRequest, std::move(why)); }
ApiError BadInput(Reason why) { return make(ApiErrorKind::kBadInput, std::move(why)); }
ApiError DatabaseError(Reason why) { return make(ApiErrorKind::kDatabase, std::move(why)); }
ApiError BackendError(Reason why) { return make(ApiErrorKind::kBackend, std::move(why)); }
ApiError JsonError(Reason why) { return make(ApiErrorKind::kJson, std::move(why)); }
ApiError NotImplemented(Reason why) { return make(ApiErrorKind::kNotImplemented, std::move(why)); }
ApiError Exists(Reason why) { return make(ApiErrorKind::kExists, std::move(why)); }
ApiError NotFound(Reason why) { return make(ApiErrorKind::kNotFound, std::move(why)); }
ApiError RxError(std::string text, std::string words) {
  // Told leaves the log text empty, so a regex error writes no log line; its words go to the
  // header and the text to the body.
  return ApiError{ApiErrorKind::kRxError, Told(std::move(words)), std::move(text)};
}

Reason FailedInStorage(std::string_view what, const util::Error& err) {
  return Told(std::string(what) + ": " + StorageFaultWords(err));
}

std::string NameTakenWords(const std::string& name, const std::pair<std::string, util::Error>& holder) {
  // A holder name takes precedence over the error: with by empty and err set, the words say the
  // name could not be checked; with both empty, they give a plain taken message.
  const auto& [by, err] = holder;
  if (!by.empty()) return "the name \"" + name + "\" is taken by " + by + ": choose another";
  if (err) return "the server could not check whether the name \"" + name + "\" is free: " + StorageFaultWords(err);
  return "the name \"" + name + "\" is taken: choose another";
}

ApiReply Ok() { return ApiReply::Body("{}"); }
ApiReply Result(std::string_view text, std::string words) {
  return ApiReply::Body(textReply("result", text), std::move(words));
}
// Code(3) gives the body {"code":3}.
ApiReply Code(int code, std::string words) {
  return ApiReply::Body("{\"code\":" + std::to_string(code) + "}", std::move(words));
}

void Respond(httpd::ResponseWriter& w, const ApiReply& reply) {
  // The log line is written before the reply; a Nothing reply matches neither branch and writes no
  // header, status or body.
  if (const ApiError* e = reply.error()) {
    e->why.Write();
    writeJson(w, errorBody(*e), e->why.Words());
  } else if (const std::string* body = reply.body()) {
    writeJson(w, *body, reply.bodyWords());
  }
}

std::optional<ApiError> getJson(const httpd::Request& r, const JsonDecoder& decode) {
  // The read error is checked first, so a body that could not be read is reported as unreadable,
  // not as bad JSON.
  if (!r.bodyError.empty()) {
    return ReadRequestError(
        Why("web api: error reading request body: {}", r.bodyError).Told("the server could not read the request"));
  }
  if (util::Error e = decode(r.body)) return BadJson(Why("web api: unmarshal json: {}", e).Told(kNotTheRecord));
  return std::nullopt;
}

std::optional<ApiError> getJsonFromParam(const httpd::Request& r, const JsonDecoder& decode) {
  QueryValues q;
  if (util::Error e = util::ParseQuery(r.rawQuery, &q)) {
    return BadParams(Why("web api: bad params: {}", e).Told("the query of the request is malformed"));
  }
  // An empty value and a missing parameter are both refused here, so "?data=" gets bad params
  // rather than a decode of empty text.
  std::string data = FirstValue(q, "data");
  if (data.empty()) {
    return BadParams(
        Why("web api: query param \"data\" not found in request").Told("the request has no \"data\" parameter"));
  }
  if (util::Error e = decode(data)) return BadJson(Why("web api: unmarshal json: {}", e).Told(kNotTheRecord));
  return std::nullopt;
}

}  // namespace apis
