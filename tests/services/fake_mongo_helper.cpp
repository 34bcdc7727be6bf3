// The fake MongoDB server of servers.h: OP_QUERY (answered with OP_REPLY)
// and OP_MSG (answered with OP_MSG), one thread per connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bson/bson.h>

#include <cstring>

#include "servers.h"

namespace services_test {
namespace {


constexpr std::int32_t kOpReply = 1;
constexpr std::int32_t kOpQuery = 2004;
constexpr std::int32_t kOpMsg = 2013;

std::int32_t le32(const char* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void put32(std::string* out, std::int32_t v) { out->append(reinterpret_cast<const char*>(&v), 4); }
void put64(std::string* out, std::int64_t v) { out->append(reinterpret_cast<const char*>(&v), 8); }

// Reads exactly n bytes unless the peer closes or the server stops (which
// shuts the connection down).
bool readFull(int fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

std::string toJson(const bson_t* doc) {
  char* s = bson_as_relaxed_extended_json(doc, nullptr);
  std::string out = s ? s : "";
  bson_free(s);
  return out;
}

std::string firstKey(const bson_t* doc) {
  bson_iter_t it;
  if (bson_iter_init(&it, doc) && bson_iter_next(&it)) return bson_iter_key(&it);
  return "";
}

std::string utf8Field(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, key) && BSON_ITER_HOLDS_UTF8(&it)) return bson_iter_utf8(&it, nullptr);
  return "";
}

const char* kHello =
    R"({"ismaster": true, "helloOk": true, "maxBsonObjectSize": 16777216, "maxMessageSizeBytes": 48000000,
        "maxWriteBatchSize": 100000, "localTime": {"$date": {"$numberLong": "1700000000000"}},
        "maxWireVersion": 13, "minWireVersion": 0, "ok": 1.0})";

}  // namespace

void FakeMongo::serve(int conn) {
  for (;;) {
    char head[16];
    if (!readFull(conn, head, sizeof head)) break;
    const std::int32_t length = le32(head), request_id = le32(head + 4), op = le32(head + 12);
    if (length < 16 || length > (48 << 20)) break;
    std::string body(static_cast<std::size_t>(length - 16), '\0');
    if (!readFull(conn, body.data(), body.size())) break;

    // The command document and its database.
    std::string db;
    bson_t cmd;
    bool ok = false;
    if (op == kOpQuery) {
      // flags, "db.$cmd", skip, return, query document
      const char* p = body.data() + 4;
      const std::string ns = p;
      db = ns.substr(0, ns.find('.'));
      p += ns.size() + 1 + 8;
      const std::size_t off = static_cast<std::size_t>(p - body.data());
      if (off + 4 <= body.size()) {
        ok = bson_init_static(&cmd, reinterpret_cast<const std::uint8_t*>(p), static_cast<std::size_t>(le32(p)));
      }
    } else if (op == kOpMsg && body.size() > 5 && body[4] == 0) {
      // flagBits, then section kind 0 with the body document
      const char* p = body.data() + 5;
      ok = bson_init_static(&cmd, reinterpret_cast<const std::uint8_t*>(p), static_cast<std::size_t>(le32(p)));
      if (ok) db = utf8Field(&cmd, "$db");
    }
    if (!ok) break;
    const std::string name = firstKey(&cmd), json = toJson(&cmd);
    {
      std::lock_guard lock(mu_);
      commands_.push_back(db + "." + name);
      documents_.push_back(json);
    }
    std::string reply = handler_(db, name, json);
    if (reply.empty()) {
      if (name == "hello" || name == "isMaster" || name == "ismaster") reply = kHello;
      else if (name == "ping" || name == "endSessions") reply = R"({"ok": 1.0})";
      else reply = R"({"ok": 0.0, "errmsg": "no such command: ')" + name + R"('", "code": 59})";
    }
    if (reply == "hang") {
      peer_.WaitForStop();
      break;
    }
    bson_error_t err;
    bson_t* doc = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(reply.data()),
                                     static_cast<ssize_t>(reply.size()), &err);
    if (doc == nullptr) {
      std::fprintf(stderr, "FakeMongo: bad reply JSON: %s: %s\n", err.message, reply.c_str());
      break;
    }
    std::string msg;
    put32(&msg, 0);  // length, filled below
    put32(&msg, request_id + 1000000);
    put32(&msg, request_id);
    if (op == kOpQuery) {
      put32(&msg, kOpReply);
      put32(&msg, 0);  // responseFlags
      put64(&msg, 0);  // cursorID
      put32(&msg, 0);  // startingFrom
      put32(&msg, 1);  // numberReturned
    } else {
      put32(&msg, kOpMsg);
      put32(&msg, 0);   // flagBits
      msg.push_back(0);  // section kind 0
    }
    msg.append(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
    bson_destroy(doc);
    const std::int32_t total = static_cast<std::int32_t>(msg.size());
    std::memcpy(msg.data(), &total, 4);
    if (::send(conn, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) break;
  }
}

std::vector<std::string> FakeMongo::Commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

std::vector<std::string> FakeMongo::Documents() const {
  std::lock_guard lock(mu_);
  return documents_;
}

}  // namespace services_test
