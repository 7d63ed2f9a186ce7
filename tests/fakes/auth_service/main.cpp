// The stand-in account service as a program of its own, for black-box runs of the whole application:
//
//   auth_service [--key KEY] [--user EMAIL:PASSWORD[:local]]... [--expires-in SECONDS]
//
// It prints "listening http://127.0.0.1:PORT" on standard output once it accepts connections and runs
// until standard input reaches its end. Point the program at it with VOCARRA_TEST_AUTH_URL and
// VOCARRA_TEST_AUTH_KEY.
#include <cstdio>
#include <iostream>
#include <string>

// The service is shared with the in-process tests; it is compiled into this program as well.
#include "../../support/auth_service.cpp"

int main(int argc, char** argv) {
  std::string key = FakeAuthService::kKey;
  std::vector<FakeAuthService::User> users;
  std::optional<std::uint64_t> expires_in;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string next = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--key" && i + 1 < argc) {
      key = next;
      ++i;
    } else if (a == "--user" && i + 1 < argc) {
      FakeAuthService::User u;
      auto c1 = next.find(':');
      u.email = next.substr(0, c1);
      if (c1 != std::string::npos) {
        auto c2 = next.find(':', c1 + 1);
        u.password = next.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
        u.local_transcription = c2 != std::string::npos && next.substr(c2 + 1) == "local";
      }
      users.push_back(u);
      ++i;
    } else if (a == "--expires-in" && i + 1 < argc) {
      expires_in = std::stoull(next);
      ++i;
    } else {
      std::cerr << "usage: auth_service [--key KEY] [--user EMAIL:PASSWORD[:local]]... [--expires-in SECONDS]\n";
      return 2;
    }
  }
  FakeAuthService service(key);
  for (auto& u : users) service.add_user(u);
  if (expires_in) service.set_expires_in(*expires_in);
  std::cout << "listening " << service.base_url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
