// The EC2 peer of the cloud discovery tests: moto's server, started by the
// python3 on PATH with data/ec2_peer.py on a loopback port of the kernel's
// choice (which the script reports), with IAM
// authentication on, so that it checks every request's Signature Version 4
// against the secret of the access key it made. Runs until the object goes;
// used by one test thread.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sgfetch_test {

class Ec2Peer {
 public:
  struct Instance {
    std::string name;
    std::vector<std::pair<std::string, std::string>> tags;
  };

  // Starts moto with these running instances (region us-east-1); false with
  // the reason in *err when it does not get ready within four minutes (a
  // starved machine may take minutes).
  bool Start(const std::vector<Instance>& instances, std::string* err);
  ~Ec2Peer();

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& Key() const { return key_; }
  const std::string& Secret() const { return secret_; }
  std::string Id(const std::string& name) const { return ids_.at(name); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  int port_ = 0;
  std::string key_, secret_;
  std::map<std::string, std::string> ids_;
};

}  // namespace sgfetch_test
