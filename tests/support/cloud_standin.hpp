#pragma once
// A stand-in for the cloud transcription API on 127.0.0.1: POST /openai/v1/audio/transcriptions,
// GET /openai/v1/models and HEAD / (any other path answers 404). Replies are scripted (status, headers,
// body, delay, a body cut short); every request is recorded with its headers and its multipart fields in
// the order they arrived, and with the client's port, which tells reused connections apart.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace standin {

struct Field {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct Received {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::vector<Field> fields;
  int remote_port = 0;

  const Field* field(const std::string& name) const;
  std::vector<std::string> field_names() const;
  std::string header(const std::string& lower_name) const;
};

struct Reply {
  int status = 200;
  std::string body = "hello world";
  std::string content_type = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;
  // Waited before answering (cut short by release()).
  std::chrono::milliseconds delay{0};
  // The head announces the body and more, then the connection closes after the body.
  bool cut_body = false;
};

class CloudStandIn {
 public:
  CloudStandIn();
  ~CloudStandIn();
  CloudStandIn(const CloudStandIn&) = delete;
  CloudStandIn& operator=(const CloudStandIn&) = delete;

  std::string base_url() const;
  int port() const { return port_; }

  // Transcription replies, served in order; once they are used up the default reply is served.
  void script(std::vector<Reply> replies);
  void set_default(Reply reply);
  void set_models_reply(Reply reply);
  // Ends every delay now and from now on.
  void release();

  std::vector<Received> requests() const;
  std::vector<Received> requests_to(const std::string& path) const;

 private:
  Reply next_transcription_reply();
  void answer(const Reply& reply, httplib::Response& res);
  void record(Received r);

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
  std::deque<Reply> script_;
  Reply default_;
  Reply models_{200, "{\"data\":[]}", "application/json", {}, std::chrono::milliseconds(0), false};
  std::vector<Received> received_;
};

// A listener that accepts connections and closes them at once, before any reply.
class DroppingListener {
 public:
  DroppingListener();
  ~DroppingListener();
  DroppingListener(const DroppingListener&) = delete;
  DroppingListener& operator=(const DroppingListener&) = delete;
  std::string base_url() const;
  int accepted() const;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex m_;
  int accepted_ = 0;
  bool stopping_ = false;
};

// A port on 127.0.0.1 where nothing listens (bound, read and closed again).
int unused_port();

}  // namespace standin
