#pragma once
// Files dragged over the window, as the page hears of them: "drag:enter" {paths, position}, "drag:over"
// {position}, "drag:drop" {paths, position}, "drag:leave" (no payload). A drop first adds the files to the
// set of files the page may open, then tells the page, so the page's first command on a dropped file is
// already allowed.
#include <string>
#include <vector>

class AppHandle;

namespace shell {

class DropEvents {
 public:
  explicit DropEvents(AppHandle& app) : app_(app) {}

  void enter(const std::vector<std::string>& paths, double x, double y);
  void over(double x, double y);
  void drop(const std::vector<std::string>& paths, double x, double y);
  void leave();

 private:
  AppHandle& app_;
};

}  // namespace shell
