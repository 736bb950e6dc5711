// QR module matrices: size and quiet zone, the finder patterns, and payloads no symbol can hold.
#include "corvane/gui/qr_view.hpp"

#include <gtest/gtest.h>

#include <string>

#include "corvane/errors.hpp"

namespace corvane {
namespace {

// The 7 × 7 finder pattern whose top left module is at (row, column): dark ring, light ring, dark core.
bool has_finder(const QrMatrix& matrix, std::size_t row, std::size_t column) {
    for (std::size_t r = 0; r < 7; ++r) {
        for (std::size_t c = 0; c < 7; ++c) {
            const bool ring = r == 0 || r == 6 || c == 0 || c == 6;
            const bool core = r >= 2 && r <= 4 && c >= 2 && c <= 4;
            if (matrix[row + r][column + c] != (ring || core)) return false;
        }
    }
    return true;
}

TEST(QrMatrixTest, SquareSymbolWithQuietZoneAndFinderPatterns) {
    struct Case {
        std::string payload;
        std::size_t modules;  // symbol side without the quiet zone
    };
    // Level M holds 14 bytes in version 1, 26 in version 2 and 213 in version 10.
    const Case cases[] = {
        {"tg://login?tok", 21}, {"tg://login?token=doctor-probe", 29}, {std::string(200, 'x'), 57}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.size());
        const QrMatrix matrix = make_qr_matrix(c.payload);
        const std::size_t side = c.modules + 2 * QR_QUIET_ZONE;
        ASSERT_EQ(matrix.size(), side);
        for (const auto& row : matrix) ASSERT_EQ(row.size(), side);
        for (std::size_t i = 0; i < side; ++i) {
            for (std::size_t q = 0; q < static_cast<std::size_t>(QR_QUIET_ZONE); ++q) {
                EXPECT_FALSE(matrix[q][i] || matrix[side - 1 - q][i] || matrix[i][q] ||
                             matrix[i][side - 1 - q]);
            }
        }
        const std::size_t far = side - QR_QUIET_ZONE - 7;
        EXPECT_TRUE(has_finder(matrix, QR_QUIET_ZONE, QR_QUIET_ZONE));
        EXPECT_TRUE(has_finder(matrix, QR_QUIET_ZONE, far));
        EXPECT_TRUE(has_finder(matrix, far, QR_QUIET_ZONE));
        EXPECT_FALSE(has_finder(matrix, far, far));
    }
}

TEST(QrMatrixTest, PayloadBeyondTheLargestSymbolIsRefused) {
    EXPECT_THROW((void)make_qr_matrix(std::string(3000, 'x')), ValidationError);
    EXPECT_FALSE(qr_encoder_version().empty());
}

}  // namespace
}  // namespace corvane
