#pragma once
// Deployment settings: where the speech service, the Messages API, the translation endpoint and the
// connectivity probe are, and an extra CA to trust. Set once at start-up (flags) or by tests, read by
// everyone.
#include <string>

namespace net {

struct Endpoints {
  std::string speech_url;      // wss URL of the real-time endpoint, path "/transcribe-websocket"
  std::string anthropic_url;   // base of the Messages API
  std::string translate_url;   // base of the web translation endpoint
  std::string probe_address;   // "IP:PORT"
  std::string ca_file;         // PEM file of one extra trusted CA; empty for none
};

// A copy of the current settings.
Endpoints endpoints();
void set_endpoints(Endpoints e);

}  // namespace net
