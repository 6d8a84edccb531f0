#include "base/plugin_state.h"

namespace {
// Zero at load, except the model.
constexpr PluginState initialState() {
  PluginState state{};
  state.psfModel = ComaFieldCurvature;
  return state;
}
}  // namespace

// constinit: ready before any constructor of the library runs, including the one that
// stands in for the loader's process-attach call natively.
constinit PluginState plugin = initialState();
