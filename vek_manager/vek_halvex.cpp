/*
 * Carries the service's control traffic on the Halvex network: it publishes status messages about
 * the device, answers queries, and turns control requests from other devices into events for the
 * manager. The manager's notifications are copied into the members, and prepare builds each status
 * body from those copies when the shim asks for it, so a queued status carries the values of its
 * sending, not of its queuing. Incoming messages pass through vek_halvex_read_body and then
 * control or pullup_status, which change no setting themselves: a request goes up through emit and
 * takes effect here once the manager tells the new configuration. init must succeed before
 * anything is sent, and terminate undoes it.
 */
#include "vek_manager/vek_halvex.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "garvel_core/discovery/persist/garvel_kvr_path_persist.h"
#include "halvex/halvex_client.h"
#include "halvex/halvex_message.h"
#include "halvex/halvex_shim.h"
#include "halvex/velmorin_messages/halvex_velmorin_messages_common.h"
#include "halvex/velmorin_messages/halvex_velmorin_messages_encoding.h"
#include "halvex/velmorin_messages/halvex_velmorin_messages_interface.h"
#include "halvex/velmorin_messages/halvex_velmorin_messages_kvr_enrol.h"
#include "halvex/velmorin_messages/halvex_velmorin_messages_manf_versions.h"
#include "halvex/velmorin_messages/halvex_velmorin_messages_pullups.h"
#include "halvex/velmorin_messages/halvex_velmorin_messages_srate.h"
#include "halvex/velmorin_messages/halvex_velmorin_messages_versions.h"
#include "lib_pdp/pdp_monitoring.h"
#include "lib_pdp/pdp_packet.h"
#include "pelix_common/pelix_ids.h"
#include "platform/vel_handle.h"
#include "platform/vel_log.h"
#include "platform/vel_wire.h"
#include "vek_manager/vek_manager.h"
#include "vek_manager/vek_manager_platform.h"
#include "vek_manager/vek_service_config.h"

namespace {

// The shim's message types, by index.
enum : uint32_t {
    // These indexes also select the slots of enabled_ and set the order in which
    // enqueue_gratuitous queues the statuses, so a new type needs a case in prepare and a larger
    // kTypeCount.
    kVersions = 0,
    kManfVersions = 1,
    kInterfaceStatus = 2,
    kInterfaceStatistics = 3,
    kSampleRate = 4,
    kEncoding = 5,
    kPullup = 6,
    kLockStatus = 7,
    kNone = 8,  // never prepared
    kKvrEnrol = 9,
    // Sizes enabled_ and is the number of types registered with the shim. It counts kNone too,
    // because kKvrEnrol sits at index 9 and would otherwise be out of range.
    kTypeCount = 10,
};

constexpr const char* kClientName = "vek";
// is_velmorin accepts incoming messages of this class only, and only together with the vendor
// identifier; the monitoring packets that go out use the next constant instead.
constexpr uint16_t kVendorClass = 0xFFFF;
constexpr uint16_t kMonitoringClass = 0xFFFE;
constexpr size_t kMonitoringPacketSize = 1448;

// Vendor types of what comes in.
enum : uint16_t {
    // vek_halvex_read_body compares these with the 16-bit type at offset 2 of a body, and control
    // chooses the answer by them. A type without a case in control gets no answer.
    kVersionsQuery = 0x0061,
    kManfVersionsQuery = 0x00C1,
    kInterfaceControl = 0x0013,
    kInterfaceStatisticsQuery = 0x0041,
    kSampleRateControl = 0x0081,
    kEncodingControl = 0x0083,
    kPullupStatus = 0x0084,
    kLockQuery = 0x1008,
    kKvrEnrolControl = 0xFF06,
    kKvrEnrolQuery = 0xFF07,
};
constexpr uint16_t kInterfaceStatisticsType = 0x0040;

// Versions status: 256 bytes, zero where no field is written.
constexpr size_t kVersionsSize = HALVEX_VELMORIN_VERSIONS_STATUS_SIZE;
// Byte offsets from the start of the body, head included, as the writer in prepare_versions is
// laid over the whole body.
constexpr size_t kVersionsSoftware = 8;
constexpr size_t kVersionsModelId = 20;
constexpr size_t kVersionsCapabilities = 28;
constexpr size_t kVersionsBuild = 40;
constexpr size_t kVersionsClockProtocols = 52;
constexpr size_t kVersionsTervo = 192;
constexpr size_t kVersionsClockFlags = 196;
constexpr const char* kDeviceModelName = "Quillane macOS";
// The bits that are always reported; prepare_versions adds the three below according to the
// platform's dynamic settings and the enrolment.
constexpr uint32_t kCapabilities = 0x10101280;
constexpr uint32_t kCapabilitySampleRate = 0x08;
constexpr uint32_t kCapabilityEncoding = 0x10;
constexpr uint32_t kCapabilityUnenrolled = 0x08000000;
constexpr uint32_t kClockFlagsLeader = 0x3820;
// Differs from the value above in the bit 0x0400 alone, which is set when the feature profile does
// not allow the device to lead the clock.
constexpr uint32_t kClockFlagsNoLeader = 0x3C20;

// The limit given to the writer in prepare_statistics. The fields after the head take 56 bytes
// there, which leaves 8 for the head.
constexpr size_t kStatisticsSize = 64;
// Byte offsets of two 16-bit flags in the lock status body, both written as 0 or 1.
constexpr size_t kLockStatusLocked = 8;
constexpr size_t kLockStatusEnrolled = 18;
constexpr const char* kManufacturer = "Velmorin";
// Indexed by the configuration's pullup value, so the order matters: a pullup of 2 is announced
// with "_ALT2".
constexpr const char* kPullupSubdomains[VEK_PULLUP_COUNT] = {"_DFLT", "_ALT1", "_ALT2", "_ALT3",
                                                             "_ALT4"};
// Prepare turns (one per send interval, 100 ms) an interface statistics
// status waits for its first figures before it is dropped, so that it does
// not hold the status types queued behind it for ever.
constexpr uint32_t kStatisticsTurns = 30;

// Packs major, minor and patch into one word: 2.3.5 becomes 0x02030005. The fields are widened
// before the shift, so a major number of 128 or more does not reach the sign bit of an int. The
// build number has no place here and is sent as a field of its own.
uint32_t version_word(const vek_version& v) {
    return uint32_t{v.major} << 24 | uint32_t{v.minor} << 16 | v.patch;
}

// Both the message class and the vendor identifier must match, since the type numbers above have
// their meaning only among this vendor's messages.
bool is_velmorin(const halvex_message_head* head) {
    return halvex_message_head_get_message_class(head) == kVendorClass &&
           std::memcmp(halvex_message_head_get_vendor_id(head), HALVEX_VENDOR_ID_VELMORIN->data,
                       sizeof HALVEX_VENDOR_ID_VELMORIN->data) == 0;
}

// The deleter of the handle in prepare_kvr_enrol, which frees the persist object on whichever path
// that method leaves.
void free_persist(garvel_kvr_path_persist* p) {
    garvel_kvr_path_persist_fs_free(p);
}

// The publisher behind vek_halvex_factory. Its state has two halves: what init sets up (context,
// configurations, shim) and what the manager last told. The shim's callbacks are static functions
// that find the object again through the contexts set in make_shim, so the object must not move or
// die while shim_ exists.
class vek_halvex final : public vek_publisher {
  public:
    explicit vek_halvex(const vek_halvex_settings& settings) : settings_(settings) {}
    // Takes the shim down while the members its callbacks use are still alive.
    ~vek_halvex() override { terminate(); }

    vel_error_t init(const vek_publisher_context& context) override;
    void terminate() override;
    void on_config_changed(const vek_config& config, uint16_t change_mask) override;
    void on_manager_state_changed(const vek_publisher_state& state) override;
    void on_lock_state_changed(uint32_t locked) override;
    void on_garvel_enrollment_changed(uint32_t enrolled, uint32_t connected) override;
    const char* device_name() const override;
    void set_sleeping(bool sleeping) override;
    void send_monitoring(const vek_monitoring_sample& sample) override;

  private:
    // The shim's context is the pointer that make_shim stores; callers check the result for null.
    static vek_halvex* of(halvex_shim* shim) {
        return static_cast<vek_halvex*>(halvex_shim_get_context(shim));
    }
    // Takes two steps, because the client's context is the shim and only the shim's context is
    // this object. A client without a context gives null, and the callbacks then do nothing.
    static vek_halvex* of(halvex_client* client) {
        auto* shim = static_cast<halvex_shim*>(halvex_client_context(client));
        return shim != nullptr ? of(shim) : nullptr;
    }
    static void on_shim_event(halvex_shim* shim, const halvex_shim_event* event);
    static vel_error_t on_prepare(halvex_shim* shim, uint32_t type, uint8_t* body,
                                  uint16_t* length);
    static void on_control(halvex_client* client, const halvex_message_head* head,
                           const uint8_t* body);
    static void on_monitoring(halvex_client* client, uint16_t channel_type, uint16_t direction,
                              const halvex_message_head* head, const uint8_t* body);
    static void on_networks_changed(halvex_client* client);
    static void on_device_name_changed(halvex_client* client);

    vel_error_t make_configs();
    vel_error_t make_shim();
    void control(const halvex_message_head* head, const uint8_t* body);
    void pullup_status(const halvex_message_head* head, const uint8_t* body);
    void change(const char* what, const char* unit, const halvex_message_head* head, uint32_t value,
                const vek_config& next);

    vel_error_t prepare(uint32_t type, uint8_t* body, uint16_t* length);
    size_t prepare_versions(uint8_t* body) const;
    size_t prepare_manf_versions(uint8_t* body) const;
    size_t prepare_interface_status(uint8_t* body) const;
    vel_error_t prepare_statistics(uint8_t* body, size_t* size);
    size_t prepare_lock_status(uint8_t* body) const;
    vel_error_t prepare_kvr_enrol(uint8_t* body, size_t* size) const;

    void enqueue(uint32_t type);
    void schedule(uint32_t type);
    void enqueue_gratuitous();
    void emit(const vek_publisher_event& event) const;
    bool connected() const;
    _vel_log* log() const { return context_.env != nullptr ? context_.env->log : nullptr; }

    vek_halvex_settings settings_;
    // Filled by init and emptied by terminate. With an empty context log() gives null and emit
    // finds no receiver.
    vek_publisher_context context_;
    // The shim is made from both configurations; it is declared after them and so is destroyed
    // before them, the order terminate also follows.
    vel_handle<halvex_client_config, halvex_client_config_delete> client_config_;
    vel_handle<halvex_shim_config, halvex_shim_config_delete> shim_config_;
    vel_handle<halvex_shim, halvex_shim_delete> shim_;
    // The last state asked of set_sleeping, kept so that a repeated request does not start or stop
    // the shim twice.
    bool sleeping_ = false;
    // Which message types this platform publishes. init clears the sample rate or encoding slot
    // when that setting cannot be changed, and enqueue and schedule then drop the type silently.
    bool enabled_[kTypeCount] = {};

    // What the manager last told.
    bool running_ = false;
    // The base for every requested change: a request copies it, alters one field and sends the
    // copy to the manager, so the other settings stay as they are.
    vek_config config_{};
    uint32_t locked_ = 0;
    uint32_t enrolled_ = 0;
    // The number of valid entries in rates_, at most VEK_LIST_CAPACITY; num_formats_ has the same
    // role for formats_.
    uint16_t num_rates_ = 0;
    uint32_t rates_[VEK_LIST_CAPACITY] = {};
    uint16_t num_formats_ = 0;
    uint16_t formats_[VEK_LIST_CAPACITY] = {};
    // Told with the manager's state and published as text in the versions status.
    pelix_domain_uuid uuid_{};
    // Whether the manager runs a domain shim; without one there is no enrolment path to report and
    // prepare_kvr_enrol refuses.
    bool domain_shim_ = false;
    // The figures of the last second, since the card last entered RUNNING.
    bool have_sample_ = false;
    vek_monitoring_sample sample_{};
    // Counts the prepare calls that found no figures since the statistics status was last queued;
    // enqueue sets it back to 0.
    uint32_t statistics_turns_ = 0;

    // Counts the monitoring packets handed to the client. The record carries the low 16 bits, so
    // 65536 goes out as 0 again.
    uint32_t sequence_ = 0;
    // The buffer send_monitoring rebuilds from its start on every call, kept here rather than on
    // the stack.
    uint8_t packet_[kMonitoringPacketSize] = {};
};

// --- Life cycle -----------------------------------------------------------------------------

vel_error_t vek_halvex::make_configs() {
    // A failed step leaves the handles partly filled; init then calls terminate, which releases
    // them. Whatever a setter returned, the caller sees VEL_ERR_NOMEMORY.
    client_config_.reset(halvex_client_config_new(kClientName));
    if (!client_config_ || halvex_client_config_set_server_port(
                               client_config_.get(), settings_.server_port) != VEL_ERR_SUCCESS) {
        return VEL_ERR_NOMEMORY;
    }
    shim_config_.reset(halvex_shim_config_new());
    halvex_shim_config* c = shim_config_.get();
    // The conditions run from left to right, so the number of types is known before kPullup is
    // addressed by its index. kPullup alone is moved to the control channel. The monitoring
    // registration at the end listens to status messages in the transmit direction, which is where
    // pullup_status gets its input.
    if (c == nullptr ||
        halvex_shim_config_set_vendor_id(c, HALVEX_VENDOR_ID_VELMORIN) != VEL_ERR_SUCCESS ||
        halvex_shim_config_set_num_message_types(c, kTypeCount) != VEL_ERR_SUCCESS ||
        halvex_shim_config_set_channel_type(c, kPullup, HALVEX_CHANNEL_TYPE_CONTROL) !=
            VEL_ERR_SUCCESS ||
        halvex_shim_config_register_control_channel(c, on_control) != VEL_ERR_SUCCESS ||
        halvex_shim_config_register_monitoring_channel(
            c, HALVEX_CHANNEL_TYPE_STATUS, HALVEX_DIRECTION_TX, on_monitoring) != VEL_ERR_SUCCESS) {
        return VEL_ERR_NOMEMORY;
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t vek_halvex::make_shim() {
    vel_error_t err =
        halvex_shim_new(context_.env, client_config_.get(), shim_config_.get(), shim_.out());
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // The context and the callbacks are in place before init starts the shim, so the first event
    // already finds this object.
    halvex_shim_set_context(shim_.get(), this);
    halvex_shim_set_event_fn(shim_.get(), on_shim_event);
    halvex_shim_set_prepare_message_fn(shim_.get(), on_prepare);
    halvex_client* client = halvex_shim_get_client(shim_.get());
    halvex_client_set_networks_changed_callback(client, on_networks_changed);
    halvex_client_set_pelix_device_name_changed_callback(client, on_device_name_changed);
    return VEL_ERR_SUCCESS;
}

vel_error_t vek_halvex::init(const vek_publisher_context& context) {
    // Checked before terminate, so a call with an unusable context leaves a running publisher
    // untouched.
    if (context.env == nullptr || context.env->event_loop == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Makes a second init a clean restart. It must come before the context is stored, because
    // terminate empties context_.
    terminate();
    context_ = context;
    vel_error_t err = make_configs();
    if (err == VEL_ERR_SUCCESS) {
        err = make_shim();
    }
    if (err == VEL_ERR_SUCCESS) {
        const uint16_t dynamic = context_.info.dynamic_config_flags;
        // Set before the shim starts: the state event of the start can lead to enqueue_gratuitous,
        // which reads these flags.
        for (bool& on : enabled_) {
            on = true;
        }
        enabled_[kSampleRate] = (dynamic & VEK_CONFIG_SAMPLE_RATE) != 0;
        enabled_[kEncoding] = (dynamic & VEK_CONFIG_SAMPLE_FORMAT) != 0;
        sleeping_ = false;
        err = halvex_shim_start(shim_.get());
    }
    if (err != VEL_ERR_SUCCESS) {
        // Logged before terminate, which clears the context and with it the log.
        vel_log(log(), VEL_LOGLEVEL_ERROR, "%s: %s\n", "vek_halvex_new", vel_error_get_name(err));
        terminate();
    }
    return err;
}

// May be called repeatedly and after a failed init, as each step copes with an empty handle. The
// context goes last, after the shim that was made with its environment.
void vek_halvex::terminate() {
    if (shim_) {
        // Deleting the shim announces its last state change: the manager is
        // taking the service down and hears nothing more from here.
        halvex_shim_set_event_fn(shim_.get(), nullptr);
        shim_.reset();
    }
    shim_config_.reset();
    client_config_.reset();
    context_ = vek_publisher_context{};
    running_ = false;
    have_sample_ = false;
}

// --- What the manager tells -------------------------------------------------------------------

void vek_halvex::on_config_changed(const vek_config& config, uint16_t change_mask) {
    // Stored before anything is queued, so that the statuses below are prepared from the new
    // values. The mask only decides what is announced; the whole configuration is taken over in
    // any case.
    config_ = config;
    if ((change_mask & VEK_CONFIG_SAMPLE_RATE) != 0) {
        enqueue(kSampleRate);
    }
    if ((change_mask & VEK_CONFIG_SAMPLE_FORMAT) != 0) {
        enqueue(kEncoding);
    }
    if ((change_mask & VEK_CONFIG_PULLUP) != 0) {
        enqueue(kPullup);
    }
}

// Takes a full snapshot and then announces everything if the manager is running. A null system or
// options pointer leaves the values told earlier in place.
void vek_halvex::on_manager_state_changed(const vek_publisher_state& state) {
    const bool was_running = running_;
    running_ = state.manager_state == VEK_RUNNING;
    if (state.system != nullptr) {
        config_ = state.system->config;
        locked_ = state.system->garvel_lock_status;
        enrolled_ = state.system->kvr_enrolled_status;
    }
    if (state.options != nullptr) {
        const vek_options& o = *state.options;
        // The count is cut to the size of the local array, so the loop below and the status built
        // from it stay within bounds.
        num_rates_ = std::min<uint16_t>(o.num_sample_rates, VEK_LIST_CAPACITY);
        for (uint16_t i = 0; i < num_rates_; ++i) {
            rates_[i] = o.sample_rates[i].rate;
        }
        num_formats_ = std::min<uint16_t>(o.num_sample_formats, VEK_LIST_CAPACITY);
        std::memcpy(formats_, o.sample_formats, sizeof formats_);
    }
    std::memcpy(uuid_.data, state.domain_uuid, sizeof uuid_.data);
    domain_shim_ = state.domain_shim;
    // A repeated RUNNING notice keeps the sample; entering or leaving the state discards it.
    if (!running_ || !was_running) {
        have_sample_ = false;  // figures of an earlier run are no figures of this one
    }
    enqueue_gratuitous();
}

void vek_halvex::on_lock_state_changed(uint32_t locked) {
    locked_ = locked;
    // While the manager is not running only the value is kept; the announcement follows when it
    // enters RUNNING and queues every status.
    if (running_) {
        enqueue(kLockStatus);
    }
}

void vek_halvex::on_garvel_enrollment_changed(uint32_t enrolled, uint32_t connected) {
    (void)connected;  // the versions status reports enrolment only
    enrolled_ = enrolled;
    if (running_) {
        enqueue(kVersions);
    }
}

// Null without a shim; otherwise the text belongs to the client, so the caller should not hold it
// across a terminate.
const char* vek_halvex::device_name() const {
    return shim_ ? halvex_client_get_pelix_device_name(halvex_shim_get_client(shim_.get()))
                 : nullptr;
}

void vek_halvex::set_sleeping(bool sleeping) {
    // Only a change of state reaches the shim. After waking, the statuses are queued again as soon
    // as the shim reports the active state, through on_shim_event.
    if (shim_ && sleeping != sleeping_) {
        const vel_error_t err =
            sleeping ? halvex_shim_stop(shim_.get()) : halvex_shim_start(shim_.get());
        if (err != VEL_ERR_SUCCESS) {
            vel_log(log(), VEL_LOGLEVEL_WARNING, "%s: %s the shim: %s\n", "vek_halvex_set_sleeping",
                    sleeping ? "stopping" : "starting", vel_error_get_name(err));
        }
    }
    sleeping_ = sleeping;
}

void vek_halvex::send_monitoring(const vek_monitoring_sample& sample) {
    // Stored even when nothing can be sent now, because the interface statistics status uses the
    // same sample later.
    sample_ = sample;
    have_sample_ = true;
    if (!running_ || !connected()) {
        return;
    }
    pdp_packet_write_info w{};
    if (pdp_packet_init_write(&w, packet_, sizeof packet_) != VEL_ERR_SUCCESS) {
        return;
    }
    // A failed measurement still sends a packet, only without the statistics record, so the
    // receivers see no invented figures.
    if (sample.result == VEL_ERR_SUCCESS) {
        const pdp_interface_statistics record{sample.tx_rate, sample.rx_rate, sample.tx_errors,
                                              sample.rx_errors};
        // One record always fits the empty packet.
        (void)pdp_add_interface_statistics_monitoring(&w, static_cast<uint16_t>(sequence_), 1,
                                                      &record);
    }
    // Signal presence, timer accuracy and the receive-flow figures would
    // follow here; the platform measures none of them.
    const vel_error_t err = halvex_client_send_monitoring_message(
        halvex_shim_get_client(shim_.get()), nullptr, nullptr, HALVEX_CHANNEL_TYPE_MONITORING,
        kMonitoringClass, HALVEX_VENDOR_ID_VELMORIN, packet_, w.used);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log(), VEL_LOGLEVEL_DEBUG, "%s: %s\n", "vek_halvex_send_monitoring",
                vel_error_get_name(err));
    }
    // Advances even when the client refused the packet, so a lost packet shows as a gap in the
    // sequence; the early returns above leave it alone.
    ++sequence_;
}

// --- Sending ----------------------------------------------------------------------------------

bool vek_halvex::connected() const {
    return shim_ && halvex_client_state(halvex_shim_get_client(shim_.get())) ==
                        HALVEX_CLIENT_STATE_CONNECTED;
}

// Queues a type for the shim, which later calls on_prepare for its body. Without a shim, or for a
// disabled type, nothing happens, so callers need no check of their own.
void vek_halvex::enqueue(uint32_t type) {
    if (!shim_ || type >= kTypeCount || !enabled_[type]) {
        return;
    }
    // A new request gets the full waiting time again, even if an earlier one used up its turns.
    if (type == kInterfaceStatistics) {
        statistics_turns_ = 0;
    }
    // Only an index out of range fails, and the types are ours.
    (void)halvex_shim_enqueue_message(shim_.get(), type);
}

// Used for the interface status after a network change. It applies the same conditions as enqueue
// but leaves the statistics counter alone, as it is not called for that type.
void vek_halvex::schedule(uint32_t type) {
    if (shim_ && type < kTypeCount && enabled_[type]) {
        (void)halvex_shim_schedule_message(shim_.get(), type);  // as for enqueue
    }
}

// Announces the whole state without being asked, when the manager reports RUNNING and when the
// shim becomes active. Whichever of the two comes last finds everything in place.
void vek_halvex::enqueue_gratuitous() {
    if (!running_) {
        return;
    }
    for (uint32_t type = 0; type < kTypeCount; ++type) {
        enqueue(type);
    }
}

void vek_halvex::emit(const vek_publisher_event& event) const {
    if (context_.events) {
        context_.events(event);
    }
}

// --- Bodies -----------------------------------------------------------------------------------

vel_error_t vek_halvex::prepare(uint32_t type, uint8_t* body, uint16_t* length) {
    size_t size = 0;
    vel_error_t err = VEL_ERR_SUCCESS;
    switch (type) {
        case kVersions:
            size = prepare_versions(body);
            break;
        case kManfVersions:
            size = prepare_manf_versions(body);
            break;
        case kInterfaceStatus:
            size = prepare_interface_status(body);
            break;
        case kInterfaceStatistics:
            err = prepare_statistics(body, &size);
            break;
        case kSampleRate:
            // The size depends on the number of rates, so it is read back from the body after it
            // has been filled; the encoding status below works the same way.
            halvex_velmorin_init_srate_status(body, 2, config_.sample_rate, 0, num_rates_, rates_);
            size = halvex_velmorin_srate_status_get_size(body);
            break;
        case kEncoding:
            halvex_velmorin_init_enc_status(body, 2, config_.sample_format, 0, num_formats_,
                                            formats_);
            size = halvex_velmorin_enc_status_get_size(body);
            break;
        case kPullup:
            halvex_velmorin_init_srate_pullup_control(body, 0);
            halvex_velmorin_srate_pullup_control_set_rate(body, config_.pullup);
            // A pullup outside the table is still sent as a number, but without a subdomain name.
            if (config_.pullup < VEK_PULLUP_COUNT) {
                halvex_velmorin_srate_pullup_control_set_subdomain(
                    body, kPullupSubdomains[config_.pullup]);
            }
            size = halvex_velmorin_srate_pullup_control_get_size();
            break;
        case kLockStatus:
            size = prepare_lock_status(body);
            break;
        case kKvrEnrol:
            err = prepare_kvr_enrol(body, &size);
            break;
        default:
            err = VEL_ERR_INVALIDDATA;
            break;
    }
    if (err == VEL_ERR_SUCCESS) {
        *length = static_cast<uint16_t>(size);
    }
    return err;
}

size_t vek_halvex::prepare_versions(uint8_t* body) const {
    const vek_platform_info& info = context_.info;
    // With both settings changeable and no enrolment the word becomes 0x10101280 | 0x08 | 0x10 |
    // 0x08000000 = 0x18101298. Enrolment removes the last bit, which is why an enrolment change
    // queues this status again.
    uint32_t capabilities = kCapabilities;
    if ((info.dynamic_config_flags & VEK_CONFIG_SAMPLE_RATE) != 0) {
        capabilities |= kCapabilitySampleRate;
    }
    if ((info.dynamic_config_flags & VEK_CONFIG_SAMPLE_FORMAT) != 0) {
        capabilities |= kCapabilityEncoding;
    }
    if (enrolled_ == 0) {
        capabilities |= kCapabilityUnenrolled;
    }
    // The head goes first, because the setters further down place their fields by the version it
    // carries.
    halvex_velmorin_message_init_head(body, HALVEX_VELMORIN_TYPE_VERSIONS_STATUS, 0);
    vel_wire_writer w(body, kVersionsSize);
    w.be32_at(kVersionsSoftware, version_word(info.version));
    w.bytes_at(kVersionsModelId, info.device_model_id, sizeof info.device_model_id);
    w.be32_at(kVersionsCapabilities, capabilities);
    w.be32_at(kVersionsBuild, info.version.build);
    w.be32_at(kVersionsClockProtocols, 1);
    w.be32_at(kVersionsTervo, vek_manager_platform_tervo_monitoring_flags());
    w.be32_at(kVersionsClockFlags, vek_manager_feature_profile().clock_leader_allowed != 0
                                       ? kClockFlagsLeader
                                       : kClockFlagsNoLeader);
    // The model name and the UUID go through the body's own setters, which
    // write them at their layout's offsets for the head's version.
    halvex_velmorin_versions_status_set_pelix_model_name(body, kDeviceModelName);
    char uuid[PELIX_DOMAIN_UUID_STRING_SIZE] = {};
    // If the UUID cannot be turned into text, its field is left out and the rest of the status
    // still goes out.
    if (pelix_domain_uuid_to_string(&uuid_, uuid) == VEL_ERR_SUCCESS) {
        halvex_velmorin_versions_status_set_uuid(body, uuid);
    }
    return kVersionsSize;
}

size_t vek_halvex::prepare_manf_versions(uint8_t* body) const {
    const vek_platform_info& info = context_.info;
    halvex_velmorin_manf_versions_status_init(body);
    halvex_velmorin_manf_versions_status_set_manufacturer(body, HALVEX_VENDOR_ID_VELMORIN->data);
    halvex_velmorin_manf_versions_status_set_manufacturer_name(body, kManufacturer);
    halvex_velmorin_manf_versions_status_set_model_id(
        body, reinterpret_cast<const uint8_t*>(info.manufacturer_model_id));
    halvex_velmorin_manf_versions_status_set_model_name(body, info.manufacturer_model_name);
    const halvex_velmorin_version_t version{info.version.major, info.version.minor,
                                            info.version.patch};
    const uint32_t build = info.version.build;
    halvex_velmorin_manf_versions_status_set_software_version_build(body, &version, &build);
    char text[HALVEX_VELMORIN_MODEL_VERSION_STRING_FIELD];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", info.version.major, info.version.minor,
                  info.version.patch, info.version.build);
    halvex_velmorin_manf_versions_status_set_model_version_string(body, text);
    halvex_velmorin_manf_versions_status_set_model_version(body, version_word(info.version));
    return halvex_velmorin_manf_versions_status_get_size();
}

size_t vek_halvex::prepare_interface_status(uint8_t* body) const {
    halvex_networks_t block{};
    // The status always carries one record. If the client knows no networks, or none has the
    // configured interface's MAC address, that record stays all zero.
    block.count = 1;
    const halvex_networks_t* networks =
        halvex_client_get_networks(halvex_shim_get_client(shim_.get()));
    const uint16_t count =
        networks != nullptr ? std::min<uint16_t>(networks->count, HALVEX_NETWORKS_MAX) : 0;
    for (uint16_t i = 0; i < count; ++i) {
        // The later record wins when both carry the interface's address.
        if (std::memcmp(networks->networks[i].mac, config_.interface.mac_address,
                        VEK_MAC_ADDRESS_SIZE) == 0) {
            block.networks[0] = networks->networks[i];
        }
    }
    return halvex_velmorin_init_interface_status(body, 0, 0, &block);
}

vel_error_t vek_halvex::prepare_statistics(uint8_t* body, size_t* size) {
    // Calls 1 to 29 after queuing answer VEL_ERR_TRYAGAIN and the 30th answers VEL_ERR_NODATA,
    // which is about three seconds at one turn per 100 ms. A sample whose measurement failed
    // counts as no sample.
    if (!have_sample_ || sample_.result != VEL_ERR_SUCCESS) {
        // The next second brings figures; without any for long the status is dropped.
        return ++statistics_turns_ < kStatisticsTurns ? VEL_ERR_TRYAGAIN : VEL_ERR_NODATA;
    }
    halvex_velmorin_message_init_head(body, kInterfaceStatisticsType, 0);
    vel_wire_writer w(body, kStatisticsSize);
    // From here the fields are written one after another, so their order and widths are the
    // layout: adding or removing one shifts all that follow.
    w.seek(HALVEX_VELMORIN_MESSAGE_HEAD_SIZE);
    w.be16(1);
    w.be16(36);
    w.be16(16);
    w.be16(0);
    w.be16(20);
    w.be16(0);
    w.be32(1);
    w.be64(0);
    w.be32(3);
    w.be16(1);
    w.be16(40);
    w.be32(sample_.tx_rate);
    w.be32(sample_.rx_rate);
    w.be32(sample_.tx_errors);
    w.be32(sample_.rx_errors);
    w.be32(1);
    w.be32(0);
    *size = w.position();
    // The writer keeps track of its limit, so one check at the end covers all the writes above.
    return w.ok() ? VEL_ERR_SUCCESS : VEL_ERR_NOMEMORY;
}

size_t vek_halvex::prepare_lock_status(uint8_t* body) const {
    // The log shows 256 for a locked device, while the body below carries 1.
    vel_log(log(), VEL_LOGLEVEL_NOTICE, "%s locked %d\n", "vek_halvex_prepare_lock_status",
            locked_ != 0 ? 256 : 0);
    halvex_velmorin_message_init_head(body, HALVEX_VELMORIN_TYPE_LOCK_STATUS, 0);
    vel_wire_writer w(body, HALVEX_VELMORIN_LOCK_STATUS_SIZE);
    w.be16_at(kLockStatusLocked, locked_ != 0 ? 1 : 0);
    // The body's version carries the enrol status too: left at 0 it would
    // call an enrolled device unenrolled.
    w.be16_at(kLockStatusEnrolled, enrolled_ != 0 ? 1 : 0);
    return HALVEX_VELMORIN_LOCK_STATUS_SIZE;
}

vel_error_t vek_halvex::prepare_kvr_enrol(uint8_t* body, size_t* size) const {
    // Without a domain shim the error goes back to the shim and no status is built.
    if (!domain_shim_) {
        return VEL_ERR_INVALIDSTATE;
    }
    garvel_kvr_path path{};
    // The path is read from the file on each call and not cached, so the answer follows what is
    // stored at that moment.
    const std::string file = context_.preferences_folder + "/" + GARVEL_KVR_PATH_FILE_NAME;
    vel_handle<garvel_kvr_path_persist, free_persist> persist;
    vel_error_t err = garvel_kvr_path_persist_fs_init(persist.out(), file.c_str());
    if (err == VEL_ERR_SUCCESS) {
        garvel_kvr_path_persist_set_log(persist.get(), log());
        err = garvel_kvr_path_persist_read(persist.get(), &path);
    }
    // A missing or unreadable file, or a path that is not static, is no error here: the status
    // goes out with an empty address, which tells the asker that none is configured.
    if (err != VEL_ERR_SUCCESS || path.type != GARVEL_KVR_PATH_TYPE_STATIC) {
        path = garvel_kvr_path{};
    }
    halvex_velmorin_init_kvr_enrol_config_status(body, 0);
    const char* host = path.host_name[0] != '\0' ? path.host_name : nullptr;
    // The last argument marks a domain name by its dot: "host.example" gives true, "host" gives
    // false, and an empty name is passed as null with false.
    halvex_velmorin_kvr_enrol_config_status_set_kvr_info(
        body, path.port, path.address, host, host != nullptr && std::strchr(host, '.') != nullptr);
    *size = halvex_velmorin_kvr_enrol_config_status_get_size();
    return VEL_ERR_SUCCESS;
}

// --- What comes in ----------------------------------------------------------------------------

void vek_halvex::change(const char* what, const char* unit, const halvex_message_head* head,
                        uint32_t value, const vek_config& next) {
    pelix_instance_id sender{};
    halvex_message_head_get_instance_id(head, &sender);
    const char* name =
        halvex_client_device_name_for_instance_id(halvex_shim_get_client(shim_.get()), &sender);
    char id[PELIX_INSTANCE_ID_STRING_SIZE] = {};
    pelix_instance_id_to_string(&sender, id);
    vel_log(log(), VEL_LOGLEVEL_INFO, "%s: %s change from %s (%s): %u%s\n", "vek_halvex", what,
            halvex_str_or_null(name), id, static_cast<unsigned>(value), unit);
    vek_publisher_event event{VEK_PUBLISHER_CONFIG_REQUESTED};
    // The event only points to the caller's local copy, which lives until emit returns; a receiver
    // that needs it longer has to copy it.
    event.config = &next;
    emit(event);
}

void vek_halvex::control(const halvex_message_head* head, const uint8_t* body) {
    vek_halvex_request request;
    // The cheap checks come first, and the body is parsed only for this vendor's messages while
    // the manager runs and the client is connected.
    if (!running_ || !is_velmorin(head) || !connected() ||
        vek_halvex_read_body(body, halvex_message_head_get_body_size(head), &request) !=
            VEL_ERR_SUCCESS) {
        return;
    }
    switch (request.type) {
        case kVersionsQuery:
            enqueue(kVersions);
            break;
        case kManfVersionsQuery:
            // The platform decides whether manufacturer queries are answered; with the flag at 0
            // they are ignored.
            if (context_.manufacturer_queries != 0) {
                enqueue(kManfVersions);
            }
            break;
        case kInterfaceControl:
            enqueue(kInterfaceStatus);
            break;
        case kInterfaceStatisticsQuery:
            enqueue(kInterfaceStatistics);
            break;
        case kSampleRateControl:
            if (!enabled_[kSampleRate]) {
                break;
            }
            // A locked device ignores the new value but still answers, as the status is queued
            // after this block in either case. The asker thus learns the setting in force, whether
            // its request was taken or not.
            if (request.has_value && locked_ == 0) {
                vek_config next = config_;
                next.sample_rate = request.value;
                change("Sample Rate", " Hz", head, request.value, next);
            }
            enqueue(kSampleRate);
            break;
        case kEncodingControl:
            if (!enabled_[kEncoding]) {
                break;
            }
            if (request.has_value && locked_ == 0) {
                vek_config next = config_;
                // The cast loses nothing, as vek_halvex_read_body has already masked the encoding
                // to 16 bits.
                next.sample_format = static_cast<uint16_t>(request.value);
                change("Encoding", " bit", head, request.value, next);
            }
            enqueue(kEncoding);
            break;
        case kLockQuery:
            enqueue(kLockStatus);
            break;
        case kKvrEnrolControl:
            // An address is accepted only while the device is neither locked nor enrolled;
            // otherwise just the stored path is reported back. The event points into the local
            // request and is valid only during emit.
            if (request.has_address && locked_ == 0 && enrolled_ == 0) {
                vek_publisher_event event{VEK_PUBLISHER_DOMAIN_MANAGER_ADDRESS};
                event.domain_manager = &request.address;
                emit(event);
            }
            enqueue(kKvrEnrol);
            break;
        case kKvrEnrolQuery:
            enqueue(kKvrEnrol);
            break;
        default:
            break;
    }
}

// Follows the pullup that a status message announces. With a pullup of 1 in force, a status
// carrying 1 is ignored and one carrying 3 asks the manager for a change, so repeated
// announcements cause no further requests.
void vek_halvex::pullup_status(const halvex_message_head* head, const uint8_t* body) {
    vek_halvex_request request;
    if (!is_velmorin(head) ||
        vek_halvex_read_body(body, halvex_message_head_get_body_size(head), &request) !=
            VEL_ERR_SUCCESS ||
        request.type != kPullupStatus || !request.has_value || request.value == config_.pullup) {
        return;
    }
    vek_config next = config_;
    next.pullup = static_cast<uint16_t>(request.value);
    change("Pullup", " ", head, request.value, next);
}

// --- Callbacks --------------------------------------------------------------------------------

void vek_halvex::on_shim_event(halvex_shim* shim, const halvex_shim_event* event) {
    vek_halvex* self = of(shim);
    if (self == nullptr ||
        (halvex_shim_event_get_event_flags(event) & HALVEX_SHIM_EVENT_STATE_CHANGED) == 0) {
        return;
    }
    // A connection may bring another name.
    self->emit(vek_publisher_event{VEK_PUBLISHER_DEVICE_NAME_CHANGED});
    if (halvex_shim_get_state(shim) == HALVEX_SHIM_STATE_ACTIVE) {
        // A new connection may have listeners that saw none of the earlier announcements, so the
        // whole state is sent again.
        self->enqueue_gratuitous();
    }
}

vel_error_t vek_halvex::on_prepare(halvex_shim* shim, uint32_t type, uint8_t* body,
                                   uint16_t* length) {
    vek_halvex* self = of(shim);
    return self != nullptr ? self->prepare(type, body, length) : VEL_ERR_INVALIDSTATE;
}

void vek_halvex::on_control(halvex_client* client, const halvex_message_head* head,
                            const uint8_t* body) {
    vek_halvex* self = of(client);
    if (self != nullptr) {
        self->control(head, body);
    }
}

void vek_halvex::on_monitoring(halvex_client* client, uint16_t channel_type, uint16_t direction,
                               const halvex_message_head* head, const uint8_t* body) {
    vek_halvex* self = of(client);
    // Checks again what make_configs registered for, so a further registration on this callback
    // would not reach pullup_status by accident.
    if (self != nullptr && channel_type == HALVEX_CHANNEL_TYPE_STATUS &&
        direction == HALVEX_DIRECTION_TX) {
        self->pullup_status(head, body);
    }
}

void vek_halvex::on_networks_changed(halvex_client* client) {
    vek_halvex* self = of(client);
    if (self == nullptr) {
        return;
    }
    vel_log(self->log(), VEL_LOGLEVEL_INFO, "%s: networks changed, notifying manager!\n",
            "vek_halvex");
    // The manager hears of it before the status is scheduled, so a configuration it hands back
    // during the event is already in config_ when prepare_interface_status compares MAC addresses.
    self->emit(vek_publisher_event{VEK_PUBLISHER_NETWORKS_CHANGED});
    self->schedule(kInterfaceStatus);
}

void vek_halvex::on_device_name_changed(halvex_client* client) {
    vek_halvex* self = of(client);
    if (self == nullptr) {
        return;
    }
    vel_log(self->log(), VEL_LOGLEVEL_ERROR, "%s: name changed, notifying manager!\n",
            "vek_halvex");
    self->emit(vek_publisher_event{VEK_PUBLISHER_DEVICE_NAME_CHANGED});
}

}  // namespace

// Parses a vendor body into a request without acting on it. Success means only that the head was
// present and the type was read; a body too short for its value keeps has_value or has_address
// false, and control then treats it like a query.
vel_error_t vek_halvex_read_body(const uint8_t* body, size_t length, vek_halvex_request* out) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = vek_halvex_request{};
    vel_wire_reader r(body, length);
    if (body == nullptr || !r.has(0, HALVEX_VELMORIN_MESSAGE_HEAD_SIZE)) {
        return VEL_ERR_INVALIDDATA;
    }
    // Unknown types are returned as well, with no value, and the caller decides what to do with
    // them.
    out->type = r.be16_at(2);
    switch (out->type) {
        case kSampleRateControl:
        case kEncodingControl:
            // Valid-flags word at 8, the value at 12.
            if (r.has(0, 16) && (r.be32_at(8) & HALVEX_VELMORIN_RATE_VALID) != 0) {
                out->has_value = true;
                out->value = r.be32_at(12);
                if (out->type == kEncodingControl) {
                    // Keeps the low half of the word: 0x00010018 becomes 0x0018, which is 24.
                    out->value &= 0xFFFF;
                }
            }
            break;
        case kPullupStatus:
            // The value ends at byte 20, but the body must hold all 52 bytes before it is read; a
            // shorter one counts as carrying no value.
            if (r.has(0, 52)) {
                out->has_value = true;
                out->value = r.be32_at(16) & 0xFFFF;
            }
            break;
        case kKvrEnrolControl:
            // The whole message is validated before the getter reads it, as the getter is given no
            // length to check against.
            if (halvex_velmorin_message_validate(body, length) == VEL_ERR_SUCCESS) {
                out->has_address = true;
                halvex_velmorin_kvr_enrol_config_control_get_kvr_info(
                    body, &out->address.port, &out->address.address, &out->address.name,
                    &out->address.is_domain_name);
            }
            break;
        default:
            break;
    }
    return VEL_ERR_SUCCESS;
}

// The settings are copied into the returned function, so it can be called later and more than
// once. It only creates the object; the network is not touched until init.
vek_part_factory<vek_publisher> vek_halvex_factory(vek_halvex_settings settings) {
    return [settings](vek_manager*, std::unique_ptr<vek_publisher>* out) {
        // With std::nothrow a failed allocation leaves the pointer empty and is reported as an
        // error code instead of an exception.
        out->reset(new (std::nothrow) vek_halvex(settings));
        return *out ? VEL_ERR_SUCCESS : VEL_ERR_NOMEMORY;
    };
}
