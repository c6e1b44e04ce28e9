// An in-process DNS-SD daemon for tests: a back end of the wrapper's call
// table that answers from a script instead of the network. Every reference
// has a real descriptor (a datagram socket pair) that is readable while
// answers wait for it, so the wrapper's event-loop and blocking paths run
// as they do against the system's daemon. Shared connections are offered
// when the version set is 1610100 or later; references riding on one get
// their answers through the connection's descriptor, in the order given.
//
// Ownership: the fake owns every reference it hands out until the caller
// gives it back; references still open when the fake ends are freed then.
// Only one fake exists at a time: it becomes the back end when made and
// restores the previous one when it ends.
// Threads: every call takes the fake's lock, which it keeps while a reply
// runs, so a test thread may queue answers while another waits for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "libs/lib_dnssd/px_dnssd_api.h"

namespace Pelix {

class FakeDnssdDaemon {
  public:
    // One answer to a record query.
    struct Record {
        uint32_t flags = PX_DNSSD_FLAG_ADD;
        uint32_t interface = 1;
        int32_t error = PX_DNSSD_NO_ERROR;
        std::vector<uint8_t> rdata;
        uint16_t rrtype = 0;   // 0: the query's type
        std::string fullname;  // empty: the query's name
        uint32_t ttl = 120;
    };
    // One answer to a service resolution.
    struct Resolution {
        uint32_t flags = 0;
        uint32_t interface = 1;
        int32_t error = PX_DNSSD_NO_ERROR;
        std::string host;
        uint16_t port = 0;  // host order
        std::vector<uint8_t> txt;
    };
    enum class Call {
        GET_PROPERTY,
        CREATE_CONNECTION,
        QUERY_RECORD,
        RESOLVE,
        RECONFIRM_RECORD,
        PROCESS_RESULT,
        CONSTRUCT_FULL_NAME,
    };
    // A call the caller made, for the test to check.
    struct Made {
        Call call;
        uint32_t flags = 0;
        uint32_t interface = 0;
        std::string name;
        uint16_t rrtype = 0;
        std::string regtype;
        std::string domain;
        std::vector<uint8_t> rdata;
        bool shared = false;  // rides on a connection
    };

    FakeDnssdDaemon();
    ~FakeDnssdDaemon();
    FakeDnssdDaemon(const FakeDnssdDaemon&) = delete;
    FakeDnssdDaemon& operator=(const FakeDnssdDaemon&) = delete;

    // The daemon version property (0 at first, as the Linux library reads).
    void set_version(uint32_t version);
    // Every later call of that kind answers error (PX_DNSSD_NO_ERROR: accept
    // again). A refused processing call reads nothing.
    void refuse(Call call, int32_t error);

    // Queues an answer for every open query of that name (case ignored)
    // and type; the number of queries it reached.
    size_t answer(const std::string& name, uint16_t rrtype, const Record& record);
    // Queues answers for every open resolution of that instance name.
    size_t answer_resolve(const std::string& name, const Resolution& resolution);
    // Answers queued as soon as a query of that name and type (or a
    // resolution of that instance) starts, every time one does.
    void script(const std::string& name, uint16_t rrtype, std::vector<Record> records);
    void script_resolve(const std::string& name, std::vector<Resolution> resolutions);

    std::vector<Made> calls();
    size_t count_calls(Call call);
    void clear_calls();
    // References handed out and not given back (connections included).
    size_t open_references();
    // Open queries of that name and type.
    size_t open_queries(const std::string& name, uint16_t rrtype);
    // Calls with a reference that is not open (given back twice, never made,
    // or riding on a connection given back before it).
    size_t misuse();

  private:
    struct Ref;
    struct Pending {
        Ref* target;
        bool is_resolution;
        Record record;
        Resolution resolution;
    };
    struct Ref {
        enum Kind { CONNECTION, QUERY, RESOLVE } kind;
        int fds[2] = {-1, -1};
        Ref* connection = nullptr;  // the one it rides on
        std::string name;
        uint16_t rrtype = 0;
        std::string regtype;
        std::string domain;
        px_dnssd_query_reply_fn query_reply = nullptr;
        px_dnssd_resolve_reply_fn resolve_reply = nullptr;
        void* context = nullptr;
        std::deque<Pending> queue;  // of the descriptor's owner
        int processing = 0;
        bool released = false;
        bool orphaned = false;  // its connection was given back
    };
    struct Script {
        std::string name;
        uint16_t rrtype;
        bool is_resolution;
        std::vector<Record> records;
        std::vector<Resolution> resolutions;
    };

    static FakeDnssdDaemon* instance();

    static int32_t get_property(const char* property, void* result, uint32_t* size);
    static int32_t create_connection(px_dnssd_sdref* ref);
    static int ref_sock_fd(px_dnssd_sdref ref);
    static int32_t process_result(px_dnssd_sdref ref);
    static void ref_deallocate(px_dnssd_sdref ref);
    static int32_t query_record(px_dnssd_sdref* ref, uint32_t flags, uint32_t interface,
                                const char* fullname, uint16_t rrtype, uint16_t rrclass,
                                px_dnssd_query_reply_fn reply, void* context);
    static int32_t resolve(px_dnssd_sdref* ref, uint32_t flags, uint32_t interface,
                           const char* name, const char* regtype, const char* domain,
                           px_dnssd_resolve_reply_fn reply, void* context);
    static int32_t reconfirm_record(uint32_t flags, uint32_t interface, const char* fullname,
                                    uint16_t rrtype, uint16_t rrclass, uint16_t rdlen,
                                    const void* rdata);
    static int construct_full_name(char* full, const char* service, const char* regtype,
                                   const char* domain);

    int32_t refusal(Call call) const;
    bool is_open(Ref* r) const;
    Ref* new_ref(Ref::Kind kind, Ref* connection);
    int32_t start(px_dnssd_sdref* ref, uint32_t flags, Ref::Kind kind, Ref** out);
    void enqueue(Ref* target, Pending pending);
    void release(Ref* r);
    void free_ref(Ref* r);
    void apply_scripts(Ref* r);

    static const px_dnssd_api k_api;

    std::recursive_mutex mutex_;
    const px_dnssd_api* previous_ = nullptr;
    uint32_t version_ = 0;
    int32_t refusals_[7] = {};
    std::set<Ref*> open_;
    std::vector<Ref*> deferred_;  // given back while processing
    std::vector<Made> calls_;
    std::vector<Script> scripts_;
    size_t misuse_ = 0;
};

}  // namespace Pelix
