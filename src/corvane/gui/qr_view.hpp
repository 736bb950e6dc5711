// QR login codes without image files: the module matrix of a payload (drawing comes with the window).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Rows of modules, true for dark, quiet zone included; always square.
using QrMatrix = std::vector<std::vector<bool>>;

inline constexpr int QR_QUIET_ZONE = 4;

// The QR symbol of `payload` at error-correction level M in the smallest version that holds it, one cell
// per module, with QR_QUIET_ZONE light modules on every side. A payload too long for any version is a
// ValidationError; other encoder failures are std::system_error.
[[nodiscard]] QrMatrix make_qr_matrix(std::string_view payload);

// The QR encoder library's own version text.
[[nodiscard]] std::string qr_encoder_version();

}  // namespace corvane
