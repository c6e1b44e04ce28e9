// What the wrapper's tests share: the fake daemon as back end, an event
// loop with its environment, and the utility logger's lines captured.
#pragma once

#include <gtest/gtest.h>

#include "libs/lib_dnssd/px_dnssd.h"
#include "libs/lib_dnssd/px_dnssd_fake.h"
#include "libs/lib_pelix/px_log.h"
#include "test_support/ts_bytes.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_loop_env.h"

namespace dnssd_test {

using vek_test::Bytes;
using vek_test::hex;
using Fake = Pelix::FakeDnssdDaemon;

// SRV data: priority 0, weight 0, port 4440, target vek.local.
inline const Bytes kSrvVek = hex({
    "0000",           // priority
    "0000",           // weight
    "1158",           // port 4440
    "03 76656b",      // "vek"
    "05 6c6f63616c",  // "local"
    "00",
});
// SRV data: priority 1, weight 5, port 4441, target alt.local.
inline const Bytes kSrvAlt = hex({
    "0001",           // priority
    "0005",           // weight
    "1159",           // port 4441
    "03 616c74",      // "alt"
    "05 6c6f63616c",  // "local"
    "00",
});
// TXT data: "k=v".
inline const Bytes kTxt = hex("03 6b3d76");

inline Fake::Record answer(const Bytes& rdata, uint32_t interface, uint32_t flags) {
    Fake::Record r;
    r.rdata = rdata;
    r.interface = interface;
    r.flags = flags;
    return r;
}
constexpr uint32_t kAdd = PX_DNSSD_FLAG_ADD;
constexpr uint32_t kMore = PX_DNSSD_FLAG_MORE_COMING;

class DnssdTest : public ::testing::Test {
  protected:
    DnssdTest() { px_log_set_redirect_log(log_.log()); }
    ~DnssdTest() override {
        EXPECT_EQ(fake_.misuse(), 0u) << "a reference was used after it was given back";
        px_log_set_redirect_log(nullptr);
    }

    vek_test::LogCapture log_;
    vek_test::LoopEnv loop_{log_.log()};
    Fake fake_;
};

}  // namespace dnssd_test
