#include "shell/drop.hpp"

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "desktop/drop.hpp"

namespace shell {

namespace {

nlohmann::json position(double x, double y) { return {{"x", x}, {"y", y}}; }

std::string text(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

void DropEvents::enter(const std::vector<std::string>& paths, double x, double y) {
  app_.emit("drag:enter", text({{"paths", paths}, {"position", position(x, y)}}));
}

void DropEvents::over(double x, double y) { app_.emit("drag:over", text({{"position", position(x, y)}})); }

void DropEvents::drop(const std::vector<std::string>& paths, double x, double y) {
  // Before the application state exists a drop is not remembered (the page cannot use it yet anyway).
  if (auto state = app_.state()) desktop::remember_dropped_paths(*state, paths);
  app_.emit("drag:drop", text({{"paths", paths}, {"position", position(x, y)}}));
}

void DropEvents::leave() { app_.emit("drag:leave", "null"); }

}  // namespace shell
