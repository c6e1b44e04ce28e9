// The display models over hand-filled records, and the text helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "vek_gui/src/VekFactory.h"
#include "vek_gui/src/VekModel.h"
#include "vek_gui/src/VekUtil.h"

namespace {

// Checks that service records turn into the texts a window shows, and that those texts turn back
// into records. Two builders make an options record and a configuration that fits it, and the
// model tests load them through the setters, read the texts, then convert or validate against the
// same options. Each test builds its own records and models, so none depends on another having
// run. Null records are loaded too, since the models must then read as empty. The last two tests
// cover string conversion, URL encoding and the resource folder, which an environment variable can
// replace.
const uint8_t kMac[6] = {0x02, 0, 0, 0, 0, 0x01};

// Channel counts 2, 4, 8, 16; interface "en0"; 44100 Hz (up to 16), 48000
// (8), 88200 (4); formats 16, 24, 4096; latencies "Low" 1000 us, "Odd" 1500 us.
vek_options options() {
    // Zeroed first, so entries beyond each num_ count stay empty and the names stay terminated.
    vek_options o{};
    o.num_channel_counts = 4;
    // The element type must match that of channel_counts, as memcpy copies raw bytes.
    const uint16_t counts[] = {2, 4, 8, 16};
    std::memcpy(o.channel_counts, counts, sizeof counts);
    o.num_interfaces = 1;
    std::wcscpy(o.interfaces[0].name, L"en0");
    std::memcpy(o.interfaces[0].mac_address, kMac, 6);
    o.num_sample_rates = 3;
    o.sample_rates[0] = {44100, 16};
    o.sample_rates[1] = {48000, 8};
    o.sample_rates[2] = {88200, 4};
    o.num_sample_formats = 3;
    o.sample_formats[0] = 16;
    o.sample_formats[1] = 24;
    o.sample_formats[2] = 4096;
    o.num_latencies = 2;
    o.latencies[0] = {"Low", 1000};
    // 1500 us shows as 1 ms, just as 1000 us does, so two options share one text. The conversion
    // tests rely on this clash.
    o.latencies[1] = {"Odd", 1500};
    return o;
}

vek_config config() {
    vek_config c{};
    c.channel_count = 8;
    // Taken from the options record so that name and hardware address both match; validate refuses
    // an interface the options lack.
    c.interface = options().interfaces[0];
    c.sample_rate = 44100;
    c.sample_format = 24;
    std::strcpy(c.latency, "Low");
    c.want_to_run = 1;
    c.pullup = 2;
    return c;
}

// Answers null where a real client or panel would be needed. createState is not overridden, so the
// state test gets the base factory's own object.
class TestFactory : public VekFactory {
  public:
    VekClient* createClient() override { return nullptr; }
    VekPanel* createPanel(wxWindow*, VekImageManager*) override { return nullptr; }
};

TEST(VekModel, TextsOfTheRecords) {
    // Every rate a service may offer reads back as itself, through its text.
    struct Rate {
        uint32_t hz;
        const char* text;
    };
    for (const Rate& r : {Rate{8000, "8 KHz"}, Rate{11025, "11.025 KHz"}, Rate{22050, "22.05 KHz"},
                          Rate{32000, "32 KHz"}, Rate{44100, "44.1 KHz"}, Rate{48000, "48 KHz"},
                          Rate{88200, "88.2 KHz"}, Rate{96000, "96 KHz"},
                          Rate{176400, "176.4 KHz"}, Rate{192000, "192 KHz"},
                          Rate{352800, "352.8 KHz"}, Rate{384000, "384 KHz"}}) {
        EXPECT_EQ(vekSampleRateText(r.hz), r.text) << r.hz;
        EXPECT_EQ(vekSampleRateFromText(r.text), r.hz) << r.text;
    }
    // Without a number in front of the unit the result is 0, which stands for no rate.
    EXPECT_EQ(vekSampleRateFromText("KHz"), 0u);
    EXPECT_EQ(vekSampleFormatText(24), "24 bit");
    EXPECT_EQ(vekSampleFormatText(4095), "4095 bit");
    // The form changes at 4096: up to 4095 the value reads as a decimal bit count, from there on
    // as hexadecimal.
    EXPECT_EQ(vekSampleFormatText(4096), "0x1000");
    EXPECT_EQ(vekLatencyText(1500), "1 ms");

    struct Version {
        vek_version version;
        const char* text;
    };
    // The fourth number shows only inside the parentheses, and the suffix only outside them,
    // directly after the third number.
    for (const Version& v : {Version{{4, 5, 1, 1, ""}, "4.5.1 (4.5.1.1)"},
                             Version{{4, 5, 1, 7, "b2"}, "4.5.1b2 (4.5.1.7)"}}) {
        vek_info info{};
        info.version = v.version;
        VekInfo model;
        model.setInfo(&info);
        EXPECT_EQ(model.getVersion(), v.text);
    }
    VekInfo none;
    none.setInfo(nullptr);
    EXPECT_EQ(none.getVersion(), "0.0.0");
    EXPECT_EQ(none.getDynamicConfigFlags(), 0);
}

TEST(VekModel, OptionsOfferTheirListsAndTheChannelCountsARateAllows) {
    const vek_options record = options();
    VekOptions o;
    o.setOptions(&record);
    EXPECT_EQ(wxJoin(o.getChannelCounts(), ','), "2,4,8,16");
    EXPECT_EQ(wxJoin(o.getInterfaces(), ','), "en0");
    EXPECT_EQ(wxJoin(o.getSampleRates(), ','), "44.1 KHz,48 KHz,88.2 KHz");
    // Equal texts are not merged: the list keeps one entry per option.
    EXPECT_EQ(wxJoin(o.getLatenciesMs(), ','), "1 ms,1 ms");
    EXPECT_EQ(wxJoin(o.getSampleFormats(), ','), "16 bit,24 bit,0x1000");
    // The switch filters the list at once, without the record being set again, and it outlasts the
    // next setOptions.
    o.allowCustomFormats(false);
    EXPECT_EQ(wxJoin(o.getSampleFormats(), ','), "16 bit,24 bit");
    o.setOptions(&record);
    EXPECT_EQ(wxJoin(o.getSampleFormats(), ','), "16 bit,24 bit") << "still not allowed";
    o.allowCustomFormats(true);
    EXPECT_EQ(wxJoin(o.getSampleFormats(), ','), "16 bit,24 bit,0x1000");

    struct Limit {
        const char* rate;
        uint32_t limit;
        uint32_t below;
    };
    // The limit itself counts as below: 48 KHz allows 8 channels, so 2, 4 and 8 make 3. A rate
    // that is not offered, or is no rate at all, gives 0 for both.
    for (const Limit& l : {Limit{"44.1 KHz", 16, 4}, Limit{"48 KHz", 8, 3},
                           Limit{"88.2 KHz", 4, 2}, Limit{"96 KHz", 0, 0},
                           Limit{"fast", 0, 0}}) {
        EXPECT_EQ(o.getSampleRateChannelCount(l.rate), l.limit) << l.rate;
        EXPECT_EQ(o.numChannelCountsBelow(l.rate), l.below) << l.rate;
    }
    // Checked for null first because memcmp must not be given a null pointer.
    ASSERT_NE(o.getInterfaceAddress("en0"), nullptr);
    EXPECT_EQ(std::memcmp(o.getInterfaceAddress("en0"), kMac, 6), 0);
    // The whole name has to match; a mere prefix of en0 finds nothing.
    EXPECT_EQ(o.getInterfaceAddress("en"), nullptr);

    // The return value is the rate's index: 96 KHz lands behind the three present, while 48 KHz is
    // already there and keeps index 1 without a second entry.
    EXPECT_EQ(o.addSampleRate("96 KHz"), 3);
    EXPECT_EQ(o.addSampleRate("48 KHz"), 1);
    o.removeSampleRate("44.1 KHz");
    EXPECT_EQ(wxJoin(o.getSampleRates(), ','), "48 KHz,88.2 KHz,96 KHz");

    o.setOptions(nullptr);
    EXPECT_TRUE(o.getChannelCounts().IsEmpty());
    EXPECT_EQ(o.numChannelCountsBelow("48 KHz"), 0u);
}

TEST(VekModel, AConfigurationConvertsToTextsAndBack) {
    const vek_options record = options();
    const vek_config given = config();
    VekConfig c;
    c.setConfig(&record, &given);
    EXPECT_EQ(c.getChannelCount(), "8");
    EXPECT_EQ(c.getInterfaceName(), "en0");
    EXPECT_EQ(c.getSampleRate(), "44.1 KHz");
    EXPECT_EQ(c.getSampleFormat(), "24 bit");
    EXPECT_EQ(c.getLatencyMs(), "1 ms");
    EXPECT_TRUE(c.getWantToRun());
    EXPECT_EQ(c.getPullup(), 2);

    vek_config back{};
    // The target starts zeroed, so the comparison below can only succeed on values that came
    // through the model's texts.
    ASSERT_TRUE(c.getConfig(&record, &back));
    EXPECT_EQ(vek_config_compare(&back, &given), 0) << "44100 Hz, not 44099";
    VekOptions o;
    o.setOptions(&record);
    EXPECT_TRUE(c.validate(&o));

    // What does not convert, or does not fit.
    // What does not convert, or does not fit; validateValues leaves the
    // interface to the service.
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*change)(VekConfig&);
        bool converts;
        bool valid;
        bool validValues;
    };
    // Static, so that the lambdas can name it without a capture. It differs from kMac in the last
    // byte alone.
    static const uint8_t kUnplugged[VEK_MAC_ADDRESS_SIZE] = {0x02, 0, 0, 0, 0, 0x99};
    const Case cases[] = {
        {"a custom format", [](VekConfig& x) { x.setSampleFormat("0x1000"); }, true, true, true},
        {"a channel count that is no number", [](VekConfig& x) { x.setChannelCount("8a"); },
         false, false, false},
        {"a rate without its unit", [](VekConfig& x) { x.setSampleRate("44.1"); }, false, false,
         false},
        {"a latency no option has", [](VekConfig& x) { x.setLatencyMs("2 ms"); }, false, false,
         false},
        {"no latency", [](VekConfig& x) { x.setLatencyMs(""); }, false, false, false},
        {"more channels than the rate allows",
         [](VekConfig& x) {
             // Both values are offered, so each converts, but 48 KHz stops at 8 channels and the
             // pair fails both validations.
             x.setChannelCount("16");
             x.setSampleRate("48 KHz");
         },
         true, false, false},
        {"an interface the options lack", [](VekConfig& x) { x.setInterface("en9", kUnplugged); },
         true, false, true},
        {"no interface", [](VekConfig& x) { x.setInterface("", nullptr); }, true, false, true},
    };
    for (const Case& k : cases) {
        VekConfig x;
        // A fresh copy of the valid configuration for each case, so one change cannot carry over
        // into the next.
        x.copy(&c);
        k.change(x);
        vek_config out{};
        EXPECT_EQ(x.getConfig(&record, &out), k.converts) << k.what;
        EXPECT_EQ(x.validate(&o), k.valid) << k.what;
        EXPECT_EQ(x.validateValues(&o), k.validValues) << k.what;
    }
    {
        // The unplugged interface goes out as it is, for the service to judge.
        VekConfig x;
        x.copy(&c);
        x.setInterface("en9", kUnplugged);
        vek_config out{};
        ASSERT_TRUE(x.getConfig(&record, &out));
        // The address goes out although the options record has no such interface: getConfig does
        // not look it up there.
        EXPECT_EQ(std::memcmp(out.interface.mac_address, kUnplugged, VEK_MAC_ADDRESS_SIZE), 0);
        EXPECT_EQ(out.interface.name[0], L'e');
    }
    VekConfig custom;
    custom.copy(&c);
    custom.setSampleFormat("0x1000");
    vek_config out{};
    ASSERT_TRUE(custom.getConfig(&record, &out));
    EXPECT_EQ(out.sample_format, 4096);

    // A latency name the options do not know shows as no text, and then
    // does not convert; nor does a 1500 us option, shown as 1 ms.
    vek_config unknown = given;
    // Going through the text loses the option's name: Odd is shown as 1 ms, and 1 ms converts to
    // Low.
    std::strcpy(unknown.latency, "Odd");
    c.setConfig(&record, &unknown);
    EXPECT_EQ(c.getLatencyMs(), "1 ms");
    ASSERT_TRUE(c.getConfig(&record, &out));
    EXPECT_STREQ(out.latency, "Low") << "1 ms is the 1000 us option";
    std::strcpy(unknown.latency, "Gone");
    c.setConfig(&record, &unknown);
    EXPECT_EQ(c.getLatencyMs(), "");
    EXPECT_FALSE(c.getConfig(&record, &out));

    // Without an options record the model is cleared, even though a configuration is passed:
    // want_to_run is 1 in it, yet reads as false.
    c.setConfig(nullptr, &given);
    EXPECT_EQ(c.getChannelCount(), "");
    EXPECT_FALSE(c.getWantToRun());
    EXPECT_FALSE(c.validate(nullptr));
}

TEST(VekModel, AStateWithoutRecordReadsAsNothing) {
    TestFactory factory;
    std::unique_ptr<VekState> s(factory.createState());
    ASSERT_NE(s, nullptr);
    // The configuration object exists before any record is set, so it can be reached through the
    // state without one.
    ASSERT_NE(s->getConfig(), nullptr);
    s->setState(nullptr, nullptr);
    EXPECT_FALSE(s->isLocked());
    EXPECT_FALSE(s->isEnrolled());
    EXPECT_FALSE(s->isLinkUp());
    EXPECT_EQ(s->getSystemError(), 0);
    EXPECT_FALSE(s->isSettingsNotSaved());
    EXPECT_EQ(s->getDeviceName(), "");
    EXPECT_EQ(s->getKvrDomainName(), "");

    const vek_options record = options();
    vek_state state{};
    state.config = config();
    std::strcpy(state.device_name, "vek-1");
    state.garvel_lock_status = 1;
    state.system_error = 0x0200;
    state.settings_not_saved = 1;
    // The literal is split because a hexadecimal escape takes in every hex digit that follows, and
    // the e would become part of it.
    std::strcpy(state.kvr_domain_name, "Stra\xc3\x9f" "e");  // UTF-8
    s->setState(&record, &state);
    EXPECT_TRUE(s->isLocked());
    EXPECT_EQ(s->getSystemError(), 0x0200);
    EXPECT_TRUE(s->isSettingsNotSaved());
    EXPECT_EQ(s->getDeviceName(), "vek-1");
    EXPECT_EQ(s->getConfig()->getSampleRate(), "44.1 KHz");
    EXPECT_EQ(s->getKvrDomainName(), wxString::FromUTF8("Stra\xc3\x9f" "e"));
}

TEST(VekUtil, TextsBetweenRecordsAndTheWindow) {
    wxString text;
    vek_wxString_from_string(text, "vek-test");
    EXPECT_EQ(text, "vek-test");
    char buffer[5];
    // Five bytes hold four characters and the terminator, so longer text is cut to fit.
    vek_wxString_to_string("longer text", buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "long");
    vek_wxString_to_string("ab", buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "ab");

    // A space becomes a plus sign, and other bytes outside the unreserved set become a percent
    // sign with two lower-case digits. The last byte is above 0x7f and must still give exactly
    // two, even where char is signed.
    char* encoded = vek_url_encode("a b/c-d.e_f~g\xe9");
    ASSERT_NE(encoded, nullptr);
    EXPECT_STREQ(encoded, "a+b%2fc-d.e_f~g%e9");
    // The caller owns the encoded string and releases it with free, not delete.
    std::free(encoded);
    EXPECT_EQ(from_hex('7'), 7);
    EXPECT_EQ(from_hex('B'), 11);
    // Only the low four bits count: 0x1e gives the digit for 0xe.
    EXPECT_EQ(to_hex(0x1e), 'e');
}

TEST(VekUtil, ResourcesComeFromTheDataFolderOrTheVariable) {
    // Cleared first, so a value inherited from the shell cannot decide the default path.
    unsetenv(VEK_RESOURCES_DIR_VARIABLE);
    EXPECT_TRUE(vekResourcesDir().EndsWith("share/Quillane")) << vekResourcesDir();
    EXPECT_TRUE(vekResourcesDir().StartsWith("/"));
    setenv(VEK_RESOURCES_DIR_VARIABLE, "/tmp/q", 1);
    // The variable replaces the whole data folder, and res is still added beneath it.
    EXPECT_EQ(vekResourcePath("License.txt"), "/tmp/q/res/License.txt");
    // The environment belongs to the whole process, so the setting would otherwise reach tests
    // that run later.
    unsetenv(VEK_RESOURCES_DIR_VARIABLE);
}

}  // namespace
