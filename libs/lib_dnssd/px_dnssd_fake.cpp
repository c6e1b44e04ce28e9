/*
 * Runs a daemon back end in process: the static functions of the call table find the live fake,
 * take its recursive lock, note calls of the kinds in Call and then hand out or act on references.
 * A new query or resolution gets its scripted answers queued at once, and the test can queue more
 * while it is open. Answers wait in the queue of the reference that owns the socket pair, one
 * datagram for each, and a processing call takes one and runs its reply. A reference given back
 * while its reply runs is parked and freed when that processing ends.
 */
#include "libs/lib_dnssd/px_dnssd_fake.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>

namespace Pelix {

namespace {

// The table functions get no argument that leads to the fake, so they find it here. They use it
// without a null check and therefore need a live fake.
FakeDnssdDaemon* g_instance = nullptr;

// Below this version create_connection answers PX_DNSSD_ERR_UNSUPPORTED. The version starts at 0,
// so a test has to call set_version before it can share a connection.
constexpr uint32_t kSharedConnectionVersion = 1610100;

px_dnssd_sdref to_px(void* r) {
    return reinterpret_cast<px_dnssd_sdref>(r);
}

// Ignores case but nothing else: "Host.local." matches "host.local.", while "host.local" without
// the final dot does not. A test must script a name with the same dots the caller will use.
bool same_name(const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// "name" with a trailing dot, as full names are written.
void append_label_text(std::string& out, const char* text) {
    // The test below looks at the end of out, not of text, so "local" and "local." both end in one
    // dot, and an empty text after an existing dot adds nothing.
    out += text;
    if (out.empty() || out.back() != '.') {
        out += '.';
    }
}

// The full name as the daemon interface writes it. The instance name is
// one label: its dots and backslashes are escaped, and bytes that are not
// printable are written as \DDD.
std::string full_name_text(const char* service, const char* regtype, const char* domain) {
    // Service "a.b", regtype "_http._tcp" and domain "local" give "a\.b._http._tcp.local."; a null
    // or empty service leaves out the label and its dot.
    std::string out;
    for (const char* p = service; p != nullptr && *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '.' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            // Room for the backslash, three decimal digits and the terminating null: a tab, byte
            // 9, becomes \009. Bytes from 0x80 up take the last branch, so UTF-8 text passes
            // unchanged.
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\%03u", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (!out.empty()) {
        out += '.';
    }
    append_label_text(out, regtype);
    append_label_text(out, domain);
    return out;
}

// A record of a call, for the test to check.
FakeDnssdDaemon::Made made(FakeDnssdDaemon::Call call, uint32_t flags = 0, uint32_t interface = 0,
                           const std::string& name = std::string(), uint16_t rrtype = 0) {
    FakeDnssdDaemon::Made m;
    m.call = call;
    m.flags = flags;
    m.interface = interface;
    m.name = name;
    m.rrtype = rrtype;
    return m;
}

}  // namespace

// Filled by position, so the entries must stay in the order of the fields of px_dnssd_api.
const px_dnssd_api FakeDnssdDaemon::k_api = {
    "fake",
    &FakeDnssdDaemon::get_property,
    &FakeDnssdDaemon::create_connection,
    &FakeDnssdDaemon::ref_sock_fd,
    &FakeDnssdDaemon::process_result,
    &FakeDnssdDaemon::ref_deallocate,
    &FakeDnssdDaemon::query_record,
    &FakeDnssdDaemon::resolve,
    &FakeDnssdDaemon::reconfirm_record,
    &FakeDnssdDaemon::construct_full_name,
};

FakeDnssdDaemon::FakeDnssdDaemon() {
    // Set before the table is installed, so that a call arriving through it finds the fake.
    g_instance = this;
    previous_ = px_dnssd_api_set(&k_api);
}

FakeDnssdDaemon::~FakeDnssdDaemon() {
    // The previous table goes back first, so that calls looked up from here on no longer reach
    // this fake while its references are freed.
    px_dnssd_api_set(previous_);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (Ref* r : open_) {
        free_ref(r);
    }
    // Deferred references have already left open_, so the two loops do not free the same one
    // twice.
    for (Ref* r : deferred_) {
        free_ref(r);
    }
    g_instance = nullptr;
}

FakeDnssdDaemon* FakeDnssdDaemon::instance() {
    return g_instance;
}

void FakeDnssdDaemon::set_version(uint32_t version) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    version_ = version;
}

void FakeDnssdDaemon::refuse(Call call, int32_t error) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The kind of call is the index, so refusals_ needs a slot for each value of Call; a new value
    // means a larger array.
    refusals_[static_cast<int>(call)] = error;
}

int32_t FakeDnssdDaemon::refusal(Call call) const {
    // Takes no lock itself: the table functions call it with the lock held. Zero means the call is
    // accepted.
    return refusals_[static_cast<int>(call)];
}

bool FakeDnssdDaemon::is_open(Ref* r) const {
    // Compares the pointer without looking behind it, so it can be asked about a reference that
    // has been freed. Callers test this before they read a field.
    return r != nullptr && open_.count(r) != 0;
}

FakeDnssdDaemon::Ref* FakeDnssdDaemon::new_ref(Ref::Kind kind, Ref* connection) {
    auto* r = new (std::nothrow) Ref;
    if (r == nullptr) {
        return nullptr;
    }
    r->kind = kind;
    r->connection = connection;
    // A riding reference keeps both descriptors at -1 and uses its connection's pair. fds[0] is
    // the end the caller waits on, fds[1] the end enqueue writes to.
    if (connection == nullptr &&
        socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, r->fds) != 0) {
        delete r;
        return nullptr;
    }
    open_.insert(r);
    return r;
}

void FakeDnssdDaemon::free_ref(Ref* r) {
    for (int fd : r->fds) {
        if (fd >= 0) {
            close(fd);
        }
    }
    delete r;
}

void FakeDnssdDaemon::enqueue(Ref* target, Pending pending) {
    // Answers for riding references go to the connection's queue, where those of different queries
    // keep the order in which they were queued.
    Ref* owner = target->connection != nullptr ? target->connection : target;
    owner->queue.push_back(std::move(pending));
    const char mark = 'a';
    // One datagram per answer keeps the descriptor readable exactly as long
    // as answers wait.
    if (send(owner->fds[1], &mark, 1, MSG_DONTWAIT) != 1) {
        // Without its datagram the answer would not make the descriptor readable, and the numbers
        // of datagrams and answers would differ, so it is taken out again.
        owner->queue.pop_back();
    }
}

void FakeDnssdDaemon::apply_scripts(Ref* r) {
    // Scripts stay after use and are tried in the order they were added. If two match the same
    // query, the answers of both are queued, the earlier script's first.
    for (const Script& s : scripts_) {
        if (!same_name(s.name, r->name)) {
            continue;
        }
        if (!s.is_resolution && r->kind == Ref::QUERY && s.rrtype == r->rrtype) {
            for (const Record& rec : s.records) {
                enqueue(r, Pending{r, false, rec, {}});
            }
        } else if (s.is_resolution && r->kind == Ref::RESOLVE) {
            for (const Resolution& res : s.resolutions) {
                enqueue(r, Pending{r, true, {}, res});
            }
        }
    }
}

void FakeDnssdDaemon::release(Ref* r) {
    // From here on a call with this reference counts as misuse, even if its memory stays until a
    // running reply returns.
    open_.erase(r);
    r->released = true;
    if (r->connection != nullptr) {
        // Its answers waiting on the connection go with it.
        auto& q = r->connection->queue;
        char mark;
        for (auto it = q.begin(); it != q.end();) {
            // One datagram is read for each answer erased. They all carry the same mark, so it
            // does not matter which is taken: of three waiting answers with two for r, one answer
            // and one datagram remain.
            if (it->target == r) {
                it = q.erase(it);
                (void)!recv(r->connection->fds[0], &mark, 1, MSG_DONTWAIT);
            } else {
                ++it;
            }
        }
    }
    if (r->kind == Ref::CONNECTION) {
        // What rides on a connection ends with it.
        std::vector<Ref*> riders;
        // Gathered first, since erasing from open_ inside this loop would invalidate its iterator.
        for (Ref* o : open_) {
            if (o->connection == r) {
                riders.push_back(o);
            }
        }
        for (Ref* o : riders) {
            open_.erase(o);
            o->released = true;
            // A reply may give back the connection it came through; process_result is then still
            // using the query, which has to wait in deferred_.
            if (o->processing > 0) {
                deferred_.push_back(o);
            } else {
                free_ref(o);
            }
        }
    }
    if (r->processing > 0) {
        deferred_.push_back(r);
    } else {
        free_ref(r);
    }
}

int32_t FakeDnssdDaemon::start(px_dnssd_sdref* ref, uint32_t flags, Ref::Kind kind, Ref** out) {
    Ref* connection = nullptr;
    // On a shared start *ref is an input too: it names the connection to ride on and is later
    // overwritten with the new reference. The caller must pass a copy to keep its connection.
    if ((flags & PX_DNSSD_FLAG_SHARE_CONNECTION) != 0) {
        connection = ref != nullptr ? reinterpret_cast<Ref*>(*ref) : nullptr;
        // is_open comes first, since the kind can only be read from a live reference.
        if (!is_open(connection) || connection->kind != Ref::CONNECTION) {
            ++misuse_;
            return PX_DNSSD_ERR_BAD_REFERENCE;
        }
    }
    Ref* r = new_ref(kind, connection);
    if (r == nullptr) {
        return PX_DNSSD_ERR_NO_MEMORY;
    }
    *out = r;
    return PX_DNSSD_NO_ERROR;
}

// --- The table --------------------------------------------------------------------------------

int32_t FakeDnssdDaemon::get_property(const char* property, void* result, uint32_t* size) {
    FakeDnssdDaemon* f = instance();
    std::lock_guard<std::recursive_mutex> lock(f->mutex_);
    // Noted before the refusal is looked up, so that refused calls are counted as well.
    f->calls_.push_back(made(Call::GET_PROPERTY, 0, 0, property != nullptr ? property : ""));
    if (int32_t err = f->refusal(Call::GET_PROPERTY)) {
        return err;
    }
    if (property == nullptr || result == nullptr || size == nullptr || *size < sizeof(uint32_t) ||
        std::strcmp(property, PX_DNSSD_PROPERTY_DAEMON_VERSION) != 0) {
        return PX_DNSSD_ERR_BAD_PARAM;
    }
    std::memcpy(result, &f->version_, sizeof f->version_);
    *size = sizeof f->version_;
    return PX_DNSSD_NO_ERROR;
}

int32_t FakeDnssdDaemon::create_connection(px_dnssd_sdref* ref) {
    FakeDnssdDaemon* f = instance();
    std::lock_guard<std::recursive_mutex> lock(f->mutex_);
    f->calls_.push_back(made(Call::CREATE_CONNECTION));
    if (int32_t err = f->refusal(Call::CREATE_CONNECTION)) {
        return err;
    }
    if (f->version_ < kSharedConnectionVersion) {
        return PX_DNSSD_ERR_UNSUPPORTED;
    }
    Ref* r = f->new_ref(Ref::CONNECTION, nullptr);
    if (r == nullptr) {
        return PX_DNSSD_ERR_NO_MEMORY;
    }
    *ref = to_px(r);
    return PX_DNSSD_NO_ERROR;
}

int FakeDnssdDaemon::ref_sock_fd(px_dnssd_sdref ref) {
    FakeDnssdDaemon* f = instance();
    std::lock_guard<std::recursive_mutex> lock(f->mutex_);
    auto* r = reinterpret_cast<Ref*>(ref);
    if (!f->is_open(r)) {
        ++f->misuse_;
        return -1;
    }
    // Riding references share the connection's descriptor, so its being readable does not tell
    // which of them has an answer.
    return r->connection != nullptr ? r->connection->fds[0] : r->fds[0];
}

int32_t FakeDnssdDaemon::process_result(px_dnssd_sdref ref) {
    FakeDnssdDaemon* f = instance();
    std::lock_guard<std::recursive_mutex> lock(f->mutex_);
    auto* r = reinterpret_cast<Ref*>(ref);
    // Checked before the call is recorded, because the record reads the name from the reference. A
    // bad reference leaves only a misuse count.
    if (!f->is_open(r)) {
        ++f->misuse_;
        return PX_DNSSD_ERR_BAD_REFERENCE;
    }
    f->calls_.push_back(made(Call::PROCESS_RESULT, 0, 0, r->name, r->rrtype));
    if (int32_t err = f->refusal(Call::PROCESS_RESULT)) {
        return err;
    }
    if (r->connection != nullptr) {
        return PX_DNSSD_ERR_BAD_REFERENCE;  // its answers come through its connection
    }
    char mark;
    // One datagram and one answer are taken, so a call runs at most one reply; with three answers
    // waiting the caller has to process three times.
    if (recv(r->fds[0], &mark, 1, MSG_DONTWAIT) != 1 || r->queue.empty()) {
        return PX_DNSSD_ERR_UNKNOWN;  // the system's daemon would block here
    }
    // Moved out of the queue, so that the record stays valid while the reply runs, even if the
    // reply gives back the connection.
    Pending p = std::move(r->queue.front());
    r->queue.pop_front();
    Ref* t = p.target;
    // Both counters go up, because the reply may give back the target, the connection or both. For
    // a reference that rides on nothing they are one counter, which rises by 2 and falls by 2.
    ++r->processing;
    ++t->processing;
    if (!p.is_resolution && t->query_reply != nullptr) {
        const Record& rec = p.record;
        const std::string& full = rec.fullname.empty() ? t->name : rec.fullname;
        t->query_reply(to_px(t), rec.flags, rec.interface, rec.error, full.c_str(),
                       rec.rrtype != 0 ? rec.rrtype : t->rrtype, PX_DNS_CLASS_IN,
                       static_cast<uint16_t>(rec.rdata.size()),
                       rec.rdata.empty() ? nullptr : rec.rdata.data(), rec.ttl, t->context);
    } else if (p.is_resolution && t->resolve_reply != nullptr) {
        const Resolution& res = p.resolution;
        const std::string full =
            full_name_text(t->name.c_str(), t->regtype.c_str(), t->domain.c_str());
        // Swaps the two bytes, which on a little-endian machine gives network order: 8080 is
        // 0x1F90 and is passed as 0x901F.
        const uint16_t port = static_cast<uint16_t>((res.port >> 8) | (res.port << 8));
        t->resolve_reply(to_px(t), res.flags, res.interface, res.error, full.c_str(),
                         res.host.c_str(), port, static_cast<uint16_t>(res.txt.size()),
                         res.txt.empty() ? nullptr : res.txt.data(), t->context);
    }
    --t->processing;
    --r->processing;
    // A reply may itself process another result, so this can run in an inner call; references that
    // an outer call still uses have a nonzero counter and stay.
    for (auto it = f->deferred_.begin(); it != f->deferred_.end();) {
        if ((*it)->processing == 0) {
            f->free_ref(*it);
            it = f->deferred_.erase(it);
        } else {
            ++it;
        }
    }
    return PX_DNSSD_NO_ERROR;
}

void FakeDnssdDaemon::ref_deallocate(px_dnssd_sdref ref) {
    FakeDnssdDaemon* f = instance();
    std::lock_guard<std::recursive_mutex> lock(f->mutex_);
    auto* r = reinterpret_cast<Ref*>(ref);
    if (!f->is_open(r)) {
        ++f->misuse_;
        return;
    }
    f->release(r);
}

int32_t FakeDnssdDaemon::query_record(px_dnssd_sdref* ref, uint32_t flags, uint32_t interface,
                                      const char* fullname, uint16_t rrtype, uint16_t,
                                      px_dnssd_query_reply_fn reply, void* context) {
    FakeDnssdDaemon* f = instance();
    std::lock_guard<std::recursive_mutex> lock(f->mutex_);
    Made call =
        made(Call::QUERY_RECORD, flags, interface, fullname != nullptr ? fullname : "", rrtype);
    call.shared = (flags & PX_DNSSD_FLAG_SHARE_CONNECTION) != 0;
    f->calls_.push_back(call);
    if (int32_t err = f->refusal(Call::QUERY_RECORD)) {
        return err;
    }
    // Tested after the refusal, so an error set by the test wins over PX_DNSSD_ERR_BAD_PARAM.
    if (ref == nullptr || fullname == nullptr || reply == nullptr) {
        return PX_DNSSD_ERR_BAD_PARAM;
    }
    Ref* r = nullptr;
    if (int32_t err = f->start(ref, flags, Ref::QUERY, &r)) {
        return err;
    }
    r->name = fullname;
    r->rrtype = rrtype;
    r->query_reply = reply;
    r->context = context;
    // Name and type must be set by now, since scripts are matched against them. This only queues
    // answers; the reply runs later, from process_result.
    f->apply_scripts(r);
    *ref = to_px(r);
    return PX_DNSSD_NO_ERROR;
}

int32_t FakeDnssdDaemon::resolve(px_dnssd_sdref* ref, uint32_t flags, uint32_t interface,
                                 const char* name, const char* regtype, const char* domain,
                                 px_dnssd_resolve_reply_fn reply, void* context) {
    FakeDnssdDaemon* f = instance();
    std::lock_guard<std::recursive_mutex> lock(f->mutex_);
    Made call = made(Call::RESOLVE, flags, interface, name != nullptr ? name : "");
    call.regtype = regtype != nullptr ? regtype : "";
    call.domain = domain != nullptr ? domain : "";
    f->calls_.push_back(call);
    if (int32_t err = f->refusal(Call::RESOLVE)) {
        return err;
    }
    if (ref == nullptr || name == nullptr || regtype == nullptr || reply == nullptr) {
        return PX_DNSSD_ERR_BAD_PARAM;
    }
    Ref* r = nullptr;
    if (int32_t err = f->start(ref, flags, Ref::RESOLVE, &r)) {
        return err;
    }
    r->name = name;
    r->regtype = regtype;
    r->domain = domain != nullptr ? domain : "local";
    r->resolve_reply = reply;
    r->context = context;
    f->apply_scripts(r);
    *ref = to_px(r);
    return PX_DNSSD_NO_ERROR;
}

int32_t FakeDnssdDaemon::reconfirm_record(uint32_t flags, uint32_t interface, const char* fullname,
                                          uint16_t rrtype, uint16_t, uint16_t rdlen,
                                          const void* rdata) {
    FakeDnssdDaemon* f = instance();
    std::lock_guard<std::recursive_mutex> lock(f->mutex_);
    Made call =
        made(Call::RECONFIRM_RECORD, flags, interface, fullname != nullptr ? fullname : "", rrtype);
    if (rdata != nullptr) {
        const auto* b = static_cast<const uint8_t*>(rdata);
        call.rdata.assign(b, b + rdlen);
    }
    f->calls_.push_back(call);
    return f->refusal(Call::RECONFIRM_RECORD);
}

int FakeDnssdDaemon::construct_full_name(char* full, const char* service, const char* regtype,
                                         const char* domain) {
    FakeDnssdDaemon* f = instance();
    std::lock_guard<std::recursive_mutex> lock(f->mutex_);
    f->calls_.push_back(made(Call::CONSTRUCT_FULL_NAME, 0, 0, service != nullptr ? service : ""));
    // A null service is allowed and gives a name without an instance label; regtype and domain are
    // required.
    if (f->refusal(Call::CONSTRUCT_FULL_NAME) != 0 || full == nullptr || regtype == nullptr ||
        domain == nullptr) {
        return -1;
    }
    std::string out = full_name_text(service, regtype, domain);
    // The terminating null needs a byte too, so the longest name accepted has
    // PX_DNSSD_MAX_DOMAIN_NAME - 1 characters.
    if (out.size() >= PX_DNSSD_MAX_DOMAIN_NAME) {
        return -1;
    }
    std::memcpy(full, out.c_str(), out.size() + 1);
    return 0;
}

// --- Script and inspection --------------------------------------------------------------------

size_t FakeDnssdDaemon::answer(const std::string& name, uint16_t rrtype, const Record& record) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    size_t n = 0;
    // Reaches the queries open now; for those started later there is script.
    for (Ref* r : open_) {
        if (r->kind == Ref::QUERY && r->rrtype == rrtype && same_name(r->name, name)) {
            enqueue(r, Pending{r, false, record, {}});
            ++n;
        }
    }
    return n;
}

size_t FakeDnssdDaemon::answer_resolve(const std::string& name, const Resolution& resolution) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    size_t n = 0;
    for (Ref* r : open_) {
        // Matched by instance name alone, so resolutions of one instance under different types or
        // domains all get the answer.
        if (r->kind == Ref::RESOLVE && same_name(r->name, name)) {
            enqueue(r, Pending{r, true, {}, resolution});
            ++n;
        }
    }
    return n;
}

void FakeDnssdDaemon::script(const std::string& name, uint16_t rrtype,
                             std::vector<Record> records) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    scripts_.push_back(Script{name, rrtype, false, std::move(records), {}});
}

void FakeDnssdDaemon::script_resolve(const std::string& name, std::vector<Resolution> resolutions) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The type 0 is a filler: apply_scripts does not look at it for resolutions.
    scripts_.push_back(Script{name, 0, true, {}, std::move(resolutions)});
}

std::vector<FakeDnssdDaemon::Made> FakeDnssdDaemon::calls() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A copy made under the lock, so the test can walk it while other threads go on making calls.
    return calls_;
}

size_t FakeDnssdDaemon::count_calls(Call call) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(),
                                             [call](const Made& m) { return m.call == call; }));
}

void FakeDnssdDaemon::clear_calls() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Forgets the recorded calls only; scripts, refusals and the misuse count stay.
    calls_.clear();
}

size_t FakeDnssdDaemon::open_references() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return open_.size();
}

size_t FakeDnssdDaemon::open_queries(const std::string& name, uint16_t rrtype) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(open_.begin(), open_.end(), [&](Ref* r) {
        return r->kind == Ref::QUERY && r->rrtype == rrtype && same_name(r->name, name);
    }));
}

size_t FakeDnssdDaemon::misuse() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return misuse_;
}

}  // namespace Pelix
