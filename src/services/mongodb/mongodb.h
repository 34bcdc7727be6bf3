// mongodb: the MongoDB monitor (service type 5), on libmongoc and libbson.
// One client per collection: serverStatus, the list of databases with dbstats
// on each, and replSetGetStatus for the lag of every other member when the
// answering member is the primary. Every number is read as a double whatever
// its BSON type (int32, int64, double, decimal128).
//
// Every wait is bounded: 5 seconds to connect, to select a server and for
// each socket read or write. The credentials are handed to the client
// library's URI object as values; they never become part of the URI text.
//
// Built anew for each collection and used by one worker thread, after
// services::InitClientLibraries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/services.h"
#include "services/service_impl.h"

struct _mongoc_client_t;
struct _bson_t;

namespace mongodb {

// A replica-set member as replSetGetStatus describes it. optime is in
// milliseconds since the Unix epoch; a missing optimeDate reads as the
// earliest time, 1 January of year 1.
struct Member {
  std::string name;
  double state = 0;
  std::int64_t optime_ms = 0;
  bool self = false;
};
constexpr std::int64_t kEarliestMs = -62135596800000;

// The lag of a member behind the primary in seconds with fraction, from a
// signed 64-bit count of nanoseconds that saturates at its limits.
double LagSeconds(std::int64_t primary_ms, std::int64_t member_ms);
// "mongodb.repl.lagseconds:" + name, less a trailing ":27017".
std::string LagMetric(std::string_view member_name);

// The number at a dotted path of a BSON document; 0 when missing or no number.
double Number(const _bson_t* doc, const char* path);
// The members of a replSetGetStatus answer.
std::vector<Member> Members(const _bson_t* status);

// The 17 serverStatus samples in their order, the memory values in bytes.
services::Samples ServerStatusSamples(const _bson_t* status, std::uint64_t ts);
// The lag samples when the answering member is the primary (else none), and
// the metric names they carry.
services::Samples LagSamples(const std::vector<Member>& members, std::uint64_t ts, std::vector<std::string>* slaves);

class connection : public services::serviceImpl {
 public:
  ~connection() override { Close(); }

  void Close() override;
  std::pair<services::Samples, util::Error> CollectData() override;
  std::pair<services::Graphs, util::Error> GetGraphs(const std::string& name) override;
  void SetDebug(bool debug) override { debug_ = debug; }

 private:
  friend std::pair<std::unique_ptr<connection>, util::Error> Connect(const std::string&, const std::string&,
                                                                     const std::string&);

  // Runs {name: 1} on db into *reply (initialised either way).
  util::Error command(const char* db, const char* name, _bson_t* reply);

  _mongoc_client_t* session_ = nullptr;
  std::vector<std::string> slaves_;
  bool debug_ = false;
};

// Makes the client and reaches the server once (a ping on admin, with the
// login when a user is set): an unreachable server or a refused login fails
// here with the library's error.
std::pair<std::unique_ptr<connection>, util::Error> Connect(const std::string& address, const std::string& user,
                                                            const std::string& pass);

}  // namespace mongodb

namespace services {
// The monitor of a service of this kind, built by the scheduler (connect.cpp).
MonitorOrError MakeMonitor(const models::ServiceConfig_MongoDB& c);
}  // namespace services
