#include "plugin/plugin_state.h"

// Zero at load, except the model.
PluginState plugin{.psfModel = ComaFieldCurvature};
