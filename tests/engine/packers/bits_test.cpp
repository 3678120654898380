// The bit readers against a plain model of the stream (a string of bits,
// zeros behind what may be read), over inputs cut into small windows that
// are each a block of their own, so that the sanitizer build sees any read
// past a window.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bits_lsb.h"
#include "bits_msb.h"

namespace {

typedef std::vector<u8> Bytes;

// Hands out windows of at most `window` bytes, each copied into a block of
// exactly that size; from failAt on the input cannot be had (error 5).
class WindowedReader final : public ByteReader {
public:
    WindowedReader(const Bytes& data, u32 window, u64 failAt = ~u64(0))
        : m_data(data), m_window(window), m_failAt(failAt)
    {
    }
    u32 Window(u64 pos, const u8** data) override
    {
        ++calls;
        m_error = 0;
        if (pos >= m_failAt) {
            m_error = VL_ERR_IO;
            return 0;
        }
        if (pos >= m_data.size())
            return 0;
        u64 n = std::min<u64>(m_window, m_data.size() - pos);
        n = std::min<u64>(n, m_failAt - pos);
        m_block.reset(new u8[n]);
        std::copy(m_data.begin() + static_cast<long>(pos), m_data.begin() + static_cast<long>(pos + n),
                  m_block.get());
        *data = m_block.get();
        return static_cast<u32>(n);
    }
    VlErrorCode LastError() const override { return m_error; }
    int calls = 0;

private:
    const Bytes& m_data;
    u32 m_window;
    u64 m_failAt;
    std::unique_ptr<u8[]> m_block;
    VlErrorCode m_error = 0;
};

// The bits of data[0, usable), first bit first, in the given order.
std::string BitString(const Bytes& data, size_t usable, bool msb)
{
    std::string s;
    for (size_t i = 0; i < usable && i < data.size(); ++i)
        for (int k = 0; k < 8; ++k)
            s += ((data[i] >> (msb ? 7 - k : k)) & 1) ? '1' : '0';
    return s;
}

// The next n bits of the model as a number, the first bit highest (MSB
// order) or lowest (LSB order); zeros past the end.
u32 Take(const std::string& bits, size_t* at, u32 n, bool msb)
{
    u32 v = 0;
    for (u32 k = 0; k < n; ++k) {
        const u32 b = *at + k < bits.size() && bits[*at + k] == '1';
        v |= msb ? b << (n - 1 - k) : b << k;
    }
    *at += n;
    return v;
}

Bytes Sample(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<u8>(0x3D * i + 0x5A);
    return b;
}

// ---------------------------------------------------------------------------
// MsbBitReader

TEST(MsbBitReader, GetsWhatTheModelGives)
{
    const Bytes data = [] {
        Bytes b = Sample(40);
        b.insert(b.end(), 8, 0xFF);  // behind every packed size below: must never show
        return b;
    }();
    struct Case {
        const char* what;
        u64 packed;   // packed size given to the reader
        u32 window;   // window size of the input
        u64 failAt;   // where the input fails
        std::vector<u32> widths;
    };
    const std::vector<u32> mixed = {1, 16, 3, 0, 7, 9, 16, 16, 5, 11, 2, 13, 8, 4, 16, 15, 1, 6, 12, 10, 16, 16, 16,
                                    16, 16, 16, 14, 3, 16, 16, 16};
    const Case cases[] = {
        {"one window", 40, 4096, ~u64(0), mixed},
        {"one-byte windows", 40, 1, ~u64(0), mixed},
        {"three-byte windows", 40, 3, ~u64(0), mixed},
        {"packed size below the data", 13, 5, ~u64(0), mixed},
        {"packed size of 0", 0, 5, ~u64(0), {16, 16, 1}},
        {"packed size past the input", 1000, 7, ~u64(0), mixed},
        {"a read failure inside the packed size", 40, 4, 9, mixed},
        {"a read failure at once", 40, 4, 0, {8, 16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes input(data.begin(), data.begin() + 40);
        if (c.packed != 1000)
            input = data;  // the 0xFF bytes follow the packed bytes
        WindowedReader reader(input, c.window, c.failAt);
        MsbBitReader in;
        in.Reset(&reader, 0, c.packed);
        size_t usable = std::min<u64>(c.packed, input.size());
        usable = std::min<u64>(usable, c.failAt);
        const std::string model = BitString(input, usable, true);
        size_t at = 0;
        for (u32 n : c.widths) {
            size_t peekAt = at;
            EXPECT_EQ(in.Buffer(), Take(model, &peekAt, 16, true)) << "before taking " << n;
            if (n != 0) {
                peekAt = at;
                EXPECT_EQ(in.Peek(n), Take(model, &peekAt, n, true));
            }
            EXPECT_EQ(in.Get(n), Take(model, &at, n, true)) << "taking " << n << " at bit " << at - n;
        }
        EXPECT_EQ(in.Consumed(), at);
        EXPECT_EQ(in.Overrun(), at > usable * 8);
        EXPECT_EQ(in.Error(), c.failAt < std::min<u64>(c.packed, input.size()) ? VL_ERR_IO : 0u);
    }
}

TEST(MsbBitReader, StopsAskingAfterTheEnd)
{
    const Bytes data = Sample(4);
    WindowedReader reader(data, 2, 3);
    MsbBitReader in;
    in.Reset(&reader, 0, 4);
    for (int i = 0; i < 100; ++i)
        in.Get(16);
    EXPECT_EQ(in.Error(), VL_ERR_IO);
    EXPECT_TRUE(in.Overrun());
    EXPECT_EQ(reader.calls, 3);  // two windows, one failure, nothing more

    // No input at all reads as zeros.
    MsbBitReader none;
    none.Reset(nullptr, 0, 100);
    EXPECT_EQ(none.Get(16), 0u);
    EXPECT_TRUE(none.Overrun());
}

// ---------------------------------------------------------------------------
// LsbBitReader

TEST(LsbBitReader, NeedDropAndTheZeroSlack)
{
    const Bytes data = Sample(11);
    for (u32 window : {1u, 2u, 5u, 4096u}) {
        SCOPED_TRACE("window " + std::to_string(window));
        WindowedReader reader(data, window);
        LsbBitReader in;
        in.Reset(&reader, 0);
        const std::string model = BitString(data, data.size(), false);
        size_t at = 0;
        const u32 widths[] = {3, 25, 1, 9, 16, 7, 12, 16};  // 89 bits: one past the data
        for (u32 n : widths) {
            ASSERT_TRUE(in.Need(n));
            EXPECT_EQ(in.Bits() & ((1u << n) - 1), Take(model, &at, n, false));
            in.Drop(n);
        }
        // The bits behind the end are zeros from the slack, and using them
        // is an overrun.
        EXPECT_TRUE(in.Padded());
        EXPECT_TRUE(in.Overrun());
        EXPECT_EQ(in.Error(), 0u);
        // The slack is 8 bytes: more than that cannot be had.
        u32 more = 0;
        while (in.Need(8) && more < 100) {
            in.Drop(8);
            ++more;
        }
        EXPECT_LT(more, 9u);
    }

    // Reaching the slack without consuming it is no overrun.
    WindowedReader reader(data, 3);
    LsbBitReader in;
    in.Reset(&reader, 0);
    for (int i = 0; i < 11; ++i) {
        ASSERT_TRUE(in.Need(8));
        in.Drop(8);
    }
    ASSERT_TRUE(in.Need(16));
    EXPECT_TRUE(in.Padded());
    EXPECT_FALSE(in.Overrun());

    // A failing input hands out no slack.
    WindowedReader failing(data, 3, 5);
    in.Reset(&failing, 0);
    u32 got = 0;
    while (in.Need(8)) {
        in.Drop(8);
        ++got;
    }
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(in.Error(), VL_ERR_IO);
    EXPECT_FALSE(in.Padded());
}

TEST(LsbBitReader, ReadGivesZerosPastTheEnd)
{
    const Bytes data = Sample(5);
    WindowedReader reader(data, 2);
    LsbBitReader in;
    in.Reset(&reader, 0);
    const std::string model = BitString(data, data.size(), false);
    size_t at = 0;
    for (u32 n : {9u, 13u, 16u, 2u}) {  // 40 bits: all of the data
        EXPECT_EQ(in.Read(n), Take(model, &at, n, false));
        EXPECT_FALSE(in.Exhausted());
    }
    EXPECT_EQ(in.Read(13), 0u);
    EXPECT_TRUE(in.Exhausted());
    EXPECT_EQ(in.Read(1), 0u);
    EXPECT_TRUE(in.Exhausted());
}

TEST(LsbBitReader, CopyBytesAfterAlignment)
{
    const Bytes data = Sample(40);
    for (u32 window : {1u, 3u, 4096u}) {
        SCOPED_TRACE("window " + std::to_string(window));
        WindowedReader reader(data, window);
        LsbBitReader in;
        in.Reset(&reader, 0);
        ASSERT_TRUE(in.Need(19));  // three bytes in the buffer, 19 bits used
        in.Drop(3);
        in.AlignToByte();
        ASSERT_TRUE(in.Need(16));
        in.Drop(16);  // bytes 1 and 2
        Bytes out(30);
        ASSERT_EQ(in.CopyBytes(out.data(), 30), 30u);
        EXPECT_EQ(out, Bytes(data.begin() + 3, data.begin() + 33));
        // The rest runs into the end: only what there is, never the slack.
        Bytes rest(20, 0xEE);
        EXPECT_EQ(in.CopyBytes(rest.data(), 20), 7u);
        EXPECT_EQ(Bytes(rest.begin(), rest.begin() + 7), Bytes(data.begin() + 33, data.end()));
        EXPECT_EQ(rest[7], 0xEE);
    }
}

} // namespace
