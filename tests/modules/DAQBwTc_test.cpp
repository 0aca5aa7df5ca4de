/*
 * Tests DemodulatorFilter and HwTimeConstant against reference numbers. DemodulatorFilter takes a
 * filter order from 1 to 8 and gives the factors that link the 3 dB bandwidth, the
 * noise-equivalent bandwidth and the time constant. HwTimeConstant holds per-family limits and
 * maps a time constant to a register code and back. Time constants below tcBoundary map to codes
 * with 0x20000 set; from tcBoundary up, the codes lie below 0x20000. In both ranges a larger code
 * means a shorter time constant, and a request goes to the nearest code, with ties going to the
 * longer time constant.
 */
#include "modules/DAQBwTc.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "foundation/QVException.h"
#include "support/ExpectThrow.h"

namespace talvo {
namespace {

// Reference values computed with NumPy from the filter formulas; the tables hold 15 digits.
TEST(DemodulatorFilter, FactorTablesMatchTheClosedForms) {
    // These equal sqrt(2^(1/n) - 1). For example, n = 2 gives sqrt(1.41421 - 1) = 0.64359, and n =
    // 1 gives exactly 1.
    const double sqrtForm[] = {1.0,
                               0.6435942529055827,
                               0.5098245285339587,
                               0.43497944204608224,
                               0.38561425673467403,
                               0.34994577909923846,
                               0.32262906514108775,
                               0.30084503097983467};
    // pi (2n-2)! / ((n-1)!^2 2^(2n-1)) for n = 1 to 4; from 5 on the table has its own values.
    const double nebwForm[] = {1.5707963267948966, 0.7853981633974483, 0.5890486225480862,
                               0.4908738521234052};
    // Compared with EXPECT_EQ, so factorNEBW must return these literal 15-digit values. They
    // differ from the closed form only beyond the 1e-15 tolerance used for orders 1 to 4.
    const double nebwTable[] = {1.570796326794897, 0.785398163397448, 0.589048622548086,
                                0.490873852123405, 0.429512264413489, 0.386562922927733,
                                0.354349660176354, 0.329039104803442};
    // Orders 1 to 8 are the valid range. 0 and 9 throw in the next test.
    for (uint64_t n = 1; n <= 8; ++n) {
        DemodulatorFilter filter(n);
        EXPECT_NEAR(sqrtForm[n - 1], filter.factor3dB(), 1e-15) << n;
        EXPECT_EQ(nebwTable[n - 1], filter.factorNEBW()) << n;
        if (n <= 4) {
            EXPECT_NEAR(nebwForm[n - 1], filter.factorNEBW(), 1e-15) << n;
        }
    }
}

TEST(DemodulatorFilter, ConvertsBandwidths) {
    // The result is bandwidth times factorNEBW / factor3dB. For order 1 that is 5000 * 1.5708 /
    // 1.0 = 7853.98; for order 4 it is 2000 * 0.49087 / 0.43498 = 2257.0.
    EXPECT_NEAR(7853.981633974485, DemodulatorFilter(1).bw3dBToNebw(5000), 1e-9);
    EXPECT_NEAR(2256.9979390952526, DemodulatorFilter(4).bw3dBToNebw(2000), 1e-9);
    // The result is factor3dB / (2 pi bandwidth). For order 8 that is 0.30085 / (2 pi * 123) =
    // 3.893e-4.
    EXPECT_NEAR(0.0003892762096347572, DemodulatorFilter(8).bwToTimeConstant(123.0), 1e-18);
    // Zero is treated as 1e-15 Hz; NaN passes through.
    EXPECT_NEAR(102431206695458.95, DemodulatorFilter(2).bwToTimeConstant(0), 0.1);
    // A negative bandwidth is clamped like zero: 0.64359 / (2 pi * 1e-15) = 1.0243e14.
    EXPECT_NEAR(102431206695458.95, DemodulatorFilter(2).bwToTimeConstant(-3), 0.1);
    EXPECT_TRUE(std::isnan(DemodulatorFilter(2).bwToTimeConstant(std::nan(""))));
}

TEST(DemodulatorFilter, IllegalOrdersThrowFromEveryOperation) {
    for (uint64_t order : {0u, 9u}) {
        // Constructing with an illegal order does not throw. Only each operation does, with the
        // same text.
        DemodulatorFilter filter(order);
        const char* text = "Illegal order for demodulator.";
        test::expectThrowText<QVAPIException>([&] { filter.factor3dB(); }, text);
        test::expectThrowText<QVAPIException>([&] { filter.factorNEBW(); }, text);
        test::expectThrowText<QVAPIException>([&] { filter.bw3dBToNebw(1); }, text);
        test::expectThrowText<QVAPIException>([&] { filter.bwToTimeConstant(1); }, text);
    }
}

// The expected limits of one family and the code that every request at or below tcMin yields.
struct Limits {
    DeviceFamily_enum family;
    double tcMin, tcBoundary, tcMax;
    uint32_t clampedMinCode;
};

TEST(HwTimeConstant, LimitsPerFamily) {
    const Limits limits[] = {
        {DEVICE_FAMILY_KESTA, 7.83185933913545e-07, 0.1422717380675552, 582.8884226349173, 0x3FFFE},
        {DEVICE_FAMILY_VORN, 1.025927765751676e-07, 0.018636765555261742, 76.35497411555555,
         0x3FFFF},
        {DEVICE_FAMILY_PELL, 3.3663253130564214e-07, 0.0611518839206084, 250.53974628967936,
         0x3FFFF},
    };
    for (const Limits& l : limits) {
        HwTimeConstant hw(l.family);
        // Relative tolerance of 1e-12 of each expected value.
        EXPECT_NEAR(l.tcMin, hw.tcMin, l.tcMin * 1e-12) << l.family;
        EXPECT_NEAR(l.tcBoundary, hw.tcBoundary, l.tcBoundary * 1e-12) << l.family;
        EXPECT_NEAR(l.tcMax, hw.tcMax, l.tcMax * 1e-12) << l.family;
        // Every family shares the same largest code.
        EXPECT_EQ(0x1FFFFu, hw.maxCode);
        // At and below tcMin: family 1 truncates to 0x1FFFE and gets no upper candidate.
        EXPECT_EQ(l.clampedMinCode, hw.timeConstantToCode(hw.tcMin)) << l.family;
        EXPECT_EQ(l.clampedMinCode, hw.timeConstantToCode(0.0)) << l.family;
        EXPECT_EQ(l.clampedMinCode, hw.timeConstantToCode(-1.0)) << l.family;
        // A NaN request (a client may write one) is a request of the shortest time constant.
        EXPECT_EQ(l.clampedMinCode, hw.timeConstantToCode(std::nan(""))) << l.family;
        // At and above tcMax: fine code 1.
        EXPECT_EQ(1u, hw.timeConstantToCode(hw.tcMax)) << l.family;
        EXPECT_EQ(1u, hw.timeConstantToCode(1e4)) << l.family;
        // Infinity is checked like any long request, here without the family in the failure
        // message.
        EXPECT_EQ(1u, hw.timeConstantToCode(std::numeric_limits<double>::infinity()));
    }
    // The family value 3 is rejected by the constructor itself.
    test::expectThrowText<QVAPIException>([] { HwTimeConstant(static_cast<DeviceFamily_enum>(3)); },
                                          "Unknown device family.");
}

// One reference point: a requested time constant, its expected code, and the time constant that
// code maps back to.
struct CodeCase {
    double tc;
    uint32_t code;
    double snapped;  // codeToTimeConstant(code)
};

// Checks both directions for each case, the back mapping with a relative tolerance of 1e-12.
void checkCodes(DeviceFamily_enum family, std::initializer_list<CodeCase> cases) {
    HwTimeConstant hw(family);
    for (const CodeCase& c : cases) {
        EXPECT_EQ(c.code, hw.timeConstantToCode(c.tc)) << family << " tc " << c.tc;
        EXPECT_NEAR(c.snapped, hw.codeToTimeConstant(c.code), c.snapped * 1e-12)
            << family << " code " << c.code;
    }
}

// Computed with NumPy (float32 filter rate) from the register model; ties included.
TEST(HwTimeConstant, CodesOverASpreadOfTimeConstants) {
    // For example, a request of 0.1 lies between coarse code 2 at 0.07115 and 0x1001 at 0.14227.
    // It is nearer to 0.07115, so it gets 0x20002. The tie entries sit at the midpoint of two
    // neighbouring codes and get the smaller code, which has the longer time constant.
    checkCodes(DEVICE_FAMILY_KESTA, {
                                        {1.1747789008703175e-06, 0x37AEB, 1.1747756403086257e-06},
                                        {1e-06, 0x3ACF8, 9.99998648467799e-07},
                                        {3.3e-06, 0x29B53, 3.3000064525322317e-06},
                                        {1e-05, 0x2361B, 1.000022916125334e-05},
                                        {0.0001, 0x2058B, 0.00010001496709289365},
                                        {0.001, 0x2008E, 0.0010018887150391863},
                                        {0.01, 0x2000E, 0.01016449598855485},
                                        {0.14212946632948764, 0x1001, 0.1422717380675552},
                                        {0.14241400980562274, 0xFFD, 0.14241077741228667},
                                        {0.1, 0x20002, 0.0711531005078913},
                                        {1.0, 0x247, 0.9998083441912063},
                                        {10.0, 0x3A, 10.049800123508422},
                                        {100.0, 0x6, 97.1480702129624},
                                        {582.3055342122824, 0x1, 582.8884226349173},
                                        // ties: the longer time constant
                                        {0.01679983027726208, 0x20008, 0.017788071554248504},
                                        {0.015020995978669259, 0x20009, 0.015811589000275655},
                                    });
    checkCodes(DEVICE_FAMILY_VORN, {
                                       {1.538891648627514e-07, 0x37AEB, 1.5388873774824043e-07},
                                       {1e-06, 0x2464A, 9.999990229651996e-07},
                                       {3.3e-06, 0x215D4, 3.3002779461365034e-06},
                                       {1e-05, 0x20742, 9.997422267384305e-06},
                                       {0.0001, 0x200BA, 0.00010018675803998065},
                                       {0.001, 0x20013, 0.0009810881867049809},
                                       {0.01, 0x20002, 0.009320639999954788},
                                       {0.018618128789706482, 0x1001, 0.018636765555261742},
                                       {0.018655402320817003, 0xFFD, 0.018654978896195887},
                                       {0.1, 0x2FC, 0.09994103008725581},
                                       {1.0, 0x4C, 1.0046706769590639},
                                       {10.0, 0x8, 9.544371733333334},
                                       {100.0, 0x1, 76.35497411555555},
                                       {0.0034175454813571496, 0x20005, 0.0037282346665536378},
                                       {0.002200679505980689, 0x20008, 0.002330133333152486},
                                   });
    checkCodes(DEVICE_FAMILY_PELL, {
                                       {5.049487969584632e-07, 0x37AEB, 5.049473954890441e-07},
                                       {1e-06, 0x2D51B, 9.999979169120781e-07},
                                       {3.3e-06, 0x245E7, 3.30006033902759e-06},
                                       {1e-05, 0x2179E, 9.999804916084684e-06},
                                       {0.0001, 0x20263, 9.999283015047289e-05},
                                       {0.001, 0x2003D, 0.0010026198906990156},
                                       {0.01, 0x20006, 0.010194371712058585},
                                       {0.061213035804529, 0xFFD, 0.061211646442560434},
                                       {0.1, 0x9C9, 0.10001575016217444},
                                       {1.0, 0xFB, 0.9981662036773427},
                                       {10.0, 0x19, 10.02158973958718},
                                       {100.0, 0x3, 83.51324868544867},
                                       {0.017840237996617377, 0x20003, 0.020388860091445582},
                                       {0.01121382055001212, 0x20005, 0.012233269387965656},
                                   });
}

// Between coarse code 2 and fine code 4097 (the stand-in for coarse code 1) only those two come
// out; coarse code 1 never does.
TEST(HwTimeConstant, FineCodeStandsInForCoarseOne) {
    struct Between {
        DeviceFamily_enum family;
        double tc;
        uint32_t code;
    };
    // Kesta points on both sides of the gap's midpoint, and one Vorn and one Pell point each side,
    // all landing on one of the two codes.
    const Between cases[] = {
        {DEVICE_FAMILY_KESTA, 0.07826496426385768, 0x20002},
        {DEVICE_FAMILY_KESTA, 0.10671241928772324, 0x20002},
        {DEVICE_FAMILY_KESTA, 0.13515987431158882, 0x1001},
        {DEVICE_FAMILY_VORN, 0.010252252555485484, 0x20002},
        {DEVICE_FAMILY_VORN, 0.013978702777608265, 0x1001},
        {DEVICE_FAMILY_PELL, 0.04586761619564631, 0x20002},
        {DEVICE_FAMILY_PELL, 0.05809503037561598, 0x1001},
    };
    for (const Between& b : cases) {
        EXPECT_EQ(b.code, HwTimeConstant(b.family).timeConstantToCode(b.tc)) << b.tc;
    }
    // Sweeps 101 evenly spaced Vorn time constants from coarse code 2 up to tcBoundary. Every one
    // must land on one of the two codes.
    HwTimeConstant hw(DEVICE_FAMILY_VORN);
    const double coarse2 = hw.codeToTimeConstant(0x20002);
    for (int i = 0; i <= 100; ++i) {
        const uint32_t code =
            hw.timeConstantToCode(coarse2 + (hw.tcBoundary - coarse2) * i / 100.0);
        EXPECT_TRUE(code == 0x20002 || code == 0x1001) << i;
    }
}

TEST(HwTimeConstant, SameCodeForTimeConstantsOfOneCode) {
    HwTimeConstant hw(DEVICE_FAMILY_VORN);
    // 0.001 and 0.00098 both snap to Vorn code 0x20013, at about 0.000981. 0.0009 snaps to another
    // code.
    EXPECT_TRUE(hw.sameCode(0.001, 0.00098));
    EXPECT_FALSE(hw.sameCode(0.001, 0.0009));
    // Both lie above the Vorn tcMax of about 76.35, so both give code 1.
    EXPECT_TRUE(hw.sameCode(200.0, 1e6));
}

}  // namespace
}  // namespace talvo
