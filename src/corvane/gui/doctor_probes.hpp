// The self-check's toolkit probes: QR encoder, in-memory icon drawing and the tray facility.
#pragma once

#include "corvane/diagnostics.hpp"

namespace corvane {

// What the tray facility offers here. Without a graphical display there is no tray, and nothing is
// created to find that out.
[[nodiscard]] TrayAbilities probe_tray_abilities();

// Every probe of the self-check, the engine's dependencies followed by the toolkit's.
[[nodiscard]] DoctorProbes configurator_doctor_probes(const ProjectPaths& paths);

}  // namespace corvane
