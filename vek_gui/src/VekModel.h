// The service's records as the settings window shows them: VekInfo (the
// version text), VekOptions (the lists the choices offer), VekConfig (a
// configuration as display texts, and back into a vek_config) and VekState
// (the state's configuration as a VekConfig, the device name and flags).
//
// Texts: channel counts "%u"; sample rates "%g KHz" of the rate in kHz
// (44100 Hz: "44.1 KHz"), always with '.' whatever the locale, and read back
// by rounding to whole Hz; formats "%u bit", or "0x%04X" above 4095 (formats
// that are not plain PCM widths, offered only while custom formats are
// allowed); latencies "%u ms" of whole milliseconds.
//
// Ownership: each model keeps a borrowed pointer to the record it was last
// given; the record belongs to the service client (VekGuiClient.h), which
// refreshes the models after each change before anyone reads them. A
// VekState owns its VekConfig. Threads: the wx main thread.
#pragma once

#include <wx/arrstr.h>
#include <wx/string.h>

#include <cstdint>

#include "vek_manager/base/vek_base.h"

class VekOptions;

class VekInfo {
  public:
    VekInfo() = default;
    virtual ~VekInfo() = default;
    VekInfo(const VekInfo&) = delete;
    VekInfo& operator=(const VekInfo&) = delete;

    // "4.5.1 (4.5.1.1)", the suffix after the patch when there is one;
    // "0.0.0" without a record.
    virtual void setInfo(const vek_info* info);
    const wxString& getVersion() const { return m_version; }
    uint16_t getDynamicConfigFlags() const { return vek_info_get_dynamic_config_flags(m_info); }

  private:
    const vek_info* m_info = nullptr;
    wxString m_version;
};

class VekOptions {
  public:
    VekOptions() = default;
    virtual ~VekOptions() = default;
    VekOptions(const VekOptions&) = delete;
    VekOptions& operator=(const VekOptions&) = delete;

    // Rebuilds every list from the record, in its order; empties them without.
    virtual void setOptions(const vek_options* options);
    const vek_options* getRecord() const { return m_options; }

    const wxArrayString& getChannelCounts() const { return m_channelCounts; }
    const wxArrayString& getInterfaces() const { return m_interfaces; }
    const wxArrayString& getSampleRates() const { return m_sampleRates; }
    // The standard formats, then the custom ones while allowed.
    const wxArrayString& getSampleFormats() const { return m_sampleFormats; }
    const wxArrayString& getLatenciesMs() const { return m_latencies; }

    // The MAC of the row with exactly that name, or null.
    const uint8_t* getInterfaceAddress(const wxString& name) const;
    // The channel limit of the rate the text names; 0 when not offered.
    uint32_t getSampleRateChannelCount(const wxString& rate) const;
    // The position of the first channel count above that rate's limit, or
    // the number of channel counts when none is; 0 when the rate is not offered.
    uint32_t numChannelCountsBelow(const wxString& rate) const;
    // Appends the text when absent; its position.
    int addSampleRate(const wxString& rate);
    void removeSampleRate(const wxString& rate);
    void allowCustomFormats(bool allow);

  private:
    const vek_options* m_options = nullptr;
    wxArrayString m_channelCounts;
    wxArrayString m_interfaces;
    wxArrayString m_sampleRates;
    wxArrayString m_sampleFormats;
    wxArrayString m_standardFormats;
    wxArrayString m_customFormats;
    wxArrayString m_latencies;
    bool m_allowCustomFormats = true;
};

class VekConfig {
  public:
    VekConfig() = default;
    virtual ~VekConfig() = default;
    VekConfig(const VekConfig&) = delete;
    VekConfig& operator=(const VekConfig&) = delete;

    // False without options or their record; else whether the configuration,
    // converted, fits them (vek_config_validate).
    virtual bool validate(const VekOptions* options) const;
    // The same for every value but the interface (vek_config_validate_values),
    // which is the service's to judge: the one it has configured may be
    // missing from the machine for now.
    virtual bool validateValues(const VekOptions* options) const;
    // All members from another; nothing for null.
    virtual void copy(const VekConfig* other);
    // Every member from the record (the latency text from the options' latency
    // of that name); with either record missing, empty texts and zeros.
    virtual void setConfig(const vek_options* options, const vek_config* config);
    // False at the first text that does not convert (the record may then be
    // partly written); the interface is taken from the options by MAC and name,
    // and one they lack is written as it is, for the service to judge.
    virtual bool getConfig(const vek_options* options, vek_config* config) const;

    const wxString& getChannelCount() const { return m_channelCount; }
    void setChannelCount(const wxString& text) { m_channelCount = text; }
    const wxString& getInterfaceName() const { return m_interfaceName; }
    const uint8_t* getInterfaceAddress() const { return m_interfaceAddress; }
    void setInterface(const wxString& name, const uint8_t* address);  // null address: zeros
    const wxString& getSampleRate() const { return m_sampleRate; }
    void setSampleRate(const wxString& text) { m_sampleRate = text; }
    const wxString& getSampleFormat() const { return m_sampleFormat; }
    void setSampleFormat(const wxString& text) { m_sampleFormat = text; }
    const wxString& getLatencyMs() const { return m_latency; }
    void setLatencyMs(const wxString& text) { m_latency = text; }
    bool getWantToRun() const { return m_wantToRun; }
    void setWantToRun(bool run) { m_wantToRun = run; }
    uint16_t getPullup() const { return m_pullup; }
    void setPullup(uint16_t pullup) { m_pullup = pullup; }

  private:
    using ConfigCheck = int (*)(const vek_config*, const vek_options*);
    // Converts the texts into a fresh record and asks the check of it.
    bool validateWith(const VekOptions* options, ConfigCheck check) const;

    wxString m_channelCount;
    wxString m_interfaceName;
    uint8_t m_interfaceAddress[VEK_MAC_ADDRESS_SIZE] = {};
    wxString m_sampleRate;
    wxString m_sampleFormat;
    wxString m_latency;
    bool m_wantToRun = false;
    uint16_t m_pullup = 0;
};

class VekState {
  public:
    // Takes the configuration (made by the factory); null leaves none.
    explicit VekState(VekConfig* config) : m_config(config) {}
    virtual ~VekState() { delete m_config; }
    VekState(const VekState&) = delete;
    VekState& operator=(const VekState&) = delete;

    virtual void setState(const vek_options* options, const vek_state* state);
    VekConfig* getConfig() const { return m_config; }
    const wxString& getDeviceName() const { return m_deviceName; }

    // The record's fields; 0, false or empty without a record.
    uint16_t getConfigLockFlags() const { return vek_state_get_config_lock_flags(m_state); }
    bool isLinkUp() const { return vek_state_is_link_up(m_state) != 0; }
    uint32_t getLinkSpeed() const { return vek_state_get_link_speed(m_state); }
    uint32_t getIpAddress() const { return vek_state_get_ip_address(m_state); }  // network order
    uint16_t getSystemError() const { return vek_state_get_system_error(m_state); }
    bool isRecovering() const { return vek_state_is_recovering(m_state) != 0; }
    // The service could not read its stored configuration at start or its
    // last save failed: what is changed now is lost at its next start.
    bool isSettingsNotSaved() const { return vek_state_is_settings_not_saved(m_state) != 0; }
    bool isLocked() const { return vek_state_get_garvel_lock_status(m_state) != 0; }
    bool isEnrolled() const { return vek_state_get_kvr_enrolled_status(m_state) != 0; }
    bool isKvrConnected() const { return vek_state_get_kvr_connected_status(m_state) != 0; }
    bool isKvrConfigAllowed() const { return vek_state_get_kvr_allow_config_status(m_state) != 0; }
    uint32_t getKvrIpAddress() const { return vek_state_get_kvr_ip_address(m_state); }
    wxString getKvrHostname() const;    // one character per byte
    wxString getKvrDomainName() const;  // decoded from UTF-8

  private:
    const vek_state* m_state = nullptr;
    VekConfig* m_config;
    wxString m_deviceName;
};

// --- Texts ------------------------------------------------------------------------------------
// The conversions the models use, for what else shows these values.

wxString vekSampleRateText(uint32_t rate_hz);       // "44.1 KHz"
uint32_t vekSampleRateFromText(const wxString& text);  // by its leading number, rounded; 0 for none
wxString vekSampleFormatText(uint16_t format);      // "24 bit", "0x1000"
wxString vekLatencyText(uint32_t latency_us);       // "1 ms" for 1500 us
