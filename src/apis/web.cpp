// Placeholder web servers: they listen on their addresses with their start
// and stop lines; request handling arrives with the web layer.
#include <sys/socket.h>
#include <unistd.h>

#include "apis/apis.h"
#include "util/log.h"
#include "util/net.h"

namespace apis {
namespace {

int g_uiFd = -1;
int g_agentFd = -1;

}  // namespace

util::Error StartWeb(bool debug, bool apiEnable, const std::string& uiAddress, const std::string& agentDataAddress,
                     const std::string& htpasswdPath, models::MailConfigStatic mail, const std::string& version,
                     const std::string& buildStamp) {
  if (util::Error e = util::Listen(uiAddress, util::Proto::kTcp, &g_uiFd)) {
    util::Logf("web: unable to bind to {}: {}", uiAddress, e);
    return e;
  }
  util::Logf("web: listening on {} ({})", uiAddress, "web ui");
  if (util::Error e = util::Listen(agentDataAddress, util::Proto::kTcp, &g_agentFd)) {
    util::Logf("web: unable to bind to {}: {}", agentDataAddress, e);
    ::close(g_uiFd);
    g_uiFd = -1;
    return e;
  }
  util::Logf("web: listening on {} ({})", agentDataAddress, "agent data api");
  util::Logf("web: started");
  util::Logf("api: {}", apiEnable ? "enabled" : "disabled");
  return {};
}

void StopWeb() {
  util::Logf("web: stop requested");
  if (g_uiFd >= 0) ::close(g_uiFd);
  if (g_agentFd >= 0) ::close(g_agentFd);
  g_uiFd = g_agentFd = -1;
  util::Logf("web: waiting for in-flight requests to finish processing");
  util::Logf("web: stopped successfully");
}

}  // namespace apis
