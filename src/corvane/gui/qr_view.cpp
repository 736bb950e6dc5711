// QR module matrices on libqrencode.
#include "corvane/gui/qr_view.hpp"

#include <qrencode.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "corvane/errors.hpp"

namespace corvane {

namespace {

struct _QrFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

QrMatrix make_qr_matrix(std::string_view payload) {
    // Data mode keeps the whole payload, NUL bytes included; the encoder picks the version and mask.
    errno = 0;
    const std::unique_ptr<QRcode, _QrFree> code(
        QRcode_encodeData(static_cast<int>(payload.size()),
                          reinterpret_cast<const unsigned char*>(payload.data()), 0, QR_ECLEVEL_M));
    if (!code) {
        const int error = errno;
        if (error == ERANGE) throw ValidationError("二维码内容过长");
        throw std::system_error(error ? error : EINVAL, std::generic_category(), "QRcode_encodeData");
    }
    const int width = code->width;
    const int side = width + 2 * QR_QUIET_ZONE;
    QrMatrix matrix(static_cast<std::size_t>(side), std::vector<bool>(static_cast<std::size_t>(side), false));
    for (int row = 0; row < width; ++row) {
        for (int column = 0; column < width; ++column) {
            // Bit 0 of each byte is the module's colour; the other bits describe its role.
            const unsigned char module = code->data[row * width + column];
            matrix[static_cast<std::size_t>(row + QR_QUIET_ZONE)]
                  [static_cast<std::size_t>(column + QR_QUIET_ZONE)] = (module & 1U) != 0;
        }
    }
    return matrix;
}

std::string qr_encoder_version() {
    const char* text = QRcode_APIVersionString();
    return text ? text : "";
}

}  // namespace corvane
