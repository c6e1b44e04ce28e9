// Interfaces of the real kernel, in a network namespace of the test's own:
// a forked child leaves the host's namespaces, creates veth, bridge and
// macvlan links with iproute2, and mounts a sysfs of its namespace on a
// temporary directory that it hands to the enumeration as its root. The host's
// interfaces, routes and /sys are never touched, and everything the child made
// goes away with it.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "platform/vel_env.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_interface.h"
#include "platform/vel_interface_linux.h"
#include "test_support/ts_netns.h"
#include "test_support/ts_temp_dir.h"
#include "test_support/ts_wait.h"

namespace {

using vek_test::Failures;
using vek_test::ip;
using vek_test::ip_command;

constexpr auto kSettleLimit = std::chrono::seconds(5);

std::string dotted(const vel_sockaddr& sa) {
    char buf[32];
    return vel_sockaddr_host_str(&sa, buf, sizeof buf);
}

vel_sockaddr inet(const char* text) {
    vel_sockaddr sa{};
    vel_sockaddr_init(&sa, VEL_AF_INET, text, 0);
    return sa;
}

// Polls the condition until it holds or the limit passes.
bool wait_until(const std::function<bool()>& cond) {
    return vek_test::wait_until(cond, kSettleLimit, std::chrono::milliseconds(10));
}

bool find_interface(const char* name, vel_interface* out) {
    return vel_interface_get_by_name(out, name) == VEL_ERR_SUCCESS;
}

// New network and mount namespaces in the child, with the namespace's own
// sysfs on a temporary directory.
class OwnNamespace : public vek_test::ChildNamespace {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "creating a network namespace and mounting its sysfs needs root";
        }
        if (ip_command() == nullptr) {
            GTEST_SKIP() << "iproute2's ip command is not installed";
        }
        // The mount lives in the child's mount namespace and ends with it:
        // here the folder stays empty, and goes with the fixture.
        sysfs_dir_ = std::make_unique<vek_test::TempDir>("vel_if_netns_");
        ASSERT_TRUE(sysfs_dir_->ok());
    }

  private:
    // In the child: new network and mount namespaces, this namespace's sysfs
    // on the temporary directory. False (with the reason) when the system
    // refuses, which skips the test.
    bool enter(Failures* f) override {
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
            f->text = std::string("cannot create namespaces: ") + std::strerror(errno);
            return false;
        }
        // Keep the sysfs mount from propagating back to the host.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            f->text = std::string("cannot make mounts private: ") + std::strerror(errno);
            return false;
        }
        if (mount("sysfs", sysfs_dir_->c_str(), "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                  nullptr) != 0) {
            f->text = std::string("cannot mount a sysfs: ") + std::strerror(errno);
            return false;
        }
        vel_linux_interface_set_sysfs_root(sysfs_dir_->at("class/net").c_str());
        return true;
    }

    std::unique_ptr<vek_test::TempDir> sysfs_dir_;
};

TEST_F(OwnNamespace, ListsVethBridgeAndMacvlanWithTheirKindsAndAddresses) {
    run_in_namespace([](Failures& f) {
        bool made =
            ip({"link", "set", "lo", "up"}) &&
            ip({"link", "add", "vif0", "type", "veth", "peer", "name", "vif1"}) &&
            ip({"link", "add", "vbr0", "type", "bridge"}) &&
            ip({"link", "add", "vmv0", "link", "vif0", "type", "macvlan", "mode", "bridge"}) &&
            ip({"link", "set", "vif1", "master", "vbr0"}) && ip({"link", "set", "vif0", "up"}) &&
            ip({"link", "set", "vif1", "up"}) && ip({"link", "set", "vbr0", "up"}) &&
            ip({"link", "set", "vmv0", "up"}) &&
            ip({"addr", "add", "10.200.1.1/24", "dev", "vif0"}) &&
            ip({"addr", "add", "10.200.1.2/24", "dev", "vif0"}) &&
            ip({"addr", "add", "10.200.5.1/16", "dev", "vmv0"});
        NS_CHECK(f, made);
        if (!made) {
            return;
        }
        // Operational state follows the administrative one a moment later.
        vel_interface vif0{};
        NS_CHECK(f, wait_until([&] { return find_interface("vif0", &vif0) && vif0.up == 1; }));

        vel_interface* list = nullptr;
        uint32_t count = 0;
        NS_CHECK_EQ(f, vel_interface_list(&list, &count), VEL_ERR_SUCCESS);
        NS_CHECK_EQ(f, count, 5u);  // lo and the four made here: nothing of the host's
        struct Row {
            const char* name;
            uint32_t kind;
            const char* address;
            const char* netmask;
        };
        const Row rows[] = {
            {"lo", VEL_INTERFACE_KIND_LOOPBACK, "127.0.0.1", "255.0.0.0"},
            {"vif0", VEL_INTERFACE_KIND_VIRTUAL, "10.200.1.1", "255.255.255.0"},
            {"vif1", VEL_INTERFACE_KIND_VIRTUAL, "", ""},
            {"vbr0", VEL_INTERFACE_KIND_VIRTUAL, "", ""},
            {"vmv0", VEL_INTERFACE_KIND_VIRTUAL, "10.200.5.1", "255.255.0.0"},
        };
        for (const Row& r : rows) {
            const vel_interface* found = nullptr;
            for (uint32_t i = 0; i < count; ++i) {
                if (std::strcmp(list[i].name, r.name) == 0) {
                    found = &list[i];
                }
            }
            if (found == nullptr) {
                f.add(__LINE__, std::string("not listed: ") + r.name);
                continue;
            }
            if (found->kind != r.kind || dotted(found->address) != r.address ||
                dotted(found->netmask) != r.netmask || found->index != if_nametoindex(r.name)) {
                f.add(__LINE__, std::string(r.name) + ": kind " + std::to_string(found->kind) +
                                    " address " + dotted(found->address) + "/" +
                                    dotted(found->netmask) + " index " +
                                    std::to_string(found->index));
            }
        }
        vel_interface_list_free(list);

        NS_CHECK_EQ(f, vif0.link_speed, 10000u);  // what veth reports
        NS_CHECK_EQ(f, vif0.multicast, 1u);
        NS_CHECK(f, !vel_etheraddr_is_zero(vif0.hardware_address));
        vel_interface lo{};
        NS_CHECK_EQ(f, vel_interface_get_loopback(&lo), VEL_ERR_SUCCESS);
        NS_CHECK(f, std::strcmp(lo.name, "lo") == 0 && lo.up == 1 && lo.loopback == 1);
        vel_interface vbr0{};
        NS_CHECK(f, find_interface("vbr0", &vbr0));
        NS_CHECK_EQ(f, vbr0.link_speed, 0u);

        // Look-ups by index and hardware address find the same links.
        vel_interface vmv0{};
        vel_interface out{};
        NS_CHECK(f, find_interface("vmv0", &vmv0));
        NS_CHECK_EQ(f, vel_interface_get_by_index(&out, vmv0.index), VEL_ERR_SUCCESS);
        NS_CHECK(f, std::strcmp(out.name, "vmv0") == 0);
        NS_CHECK_EQ(f, vel_interface_get_by_etheraddr(&out, vmv0.hardware_address),
                    VEL_ERR_SUCCESS);
        NS_CHECK(f, std::strcmp(out.name, "vmv0") == 0);
        vel_interface_identifier_t id{};
        id.flags = VEL_INTERFACE_IDENTIFIER_NAME_VALID | VEL_INTERFACE_IDENTIFIER_INDEX_VALID;
        std::strcpy(id.name, "vif0");
        id.index = vmv0.index;
        NS_CHECK_EQ(f, vel_interface_get(&out, &id), VEL_ERR_NOTFOUND);
        id.index = vif0.index;
        NS_CHECK_EQ(f, vel_interface_get(&out, &id), VEL_ERR_SUCCESS);
        NS_CHECK_EQ(f, vel_interface_get_by_name(&out, "vif9"), VEL_ERR_NOTFOUND);

        // Both addresses of vif0, the first one first.
        vel_interface_address_pair pairs[4]{};
        uint32_t n = 4;
        NS_CHECK_EQ(f, vel_interface_list_all_addresses(&vif0, &n, pairs), VEL_ERR_SUCCESS);
        NS_CHECK_EQ(f, n, 2u);
        NS_CHECK(f, dotted(pairs[0].address) == "10.200.1.1");
        NS_CHECK(f, dotted(pairs[1].address) == "10.200.1.2");
    });
}

struct Watch {
    vel_interface_handle* handle = nullptr;
    uint32_t calls = 0;
    uint32_t mask = 0;
    bool remove_in_callback = false;
};

void on_change(int cause, vel_interface_handle* handle, uint32_t mask) {
    auto* w = static_cast<Watch*>(vel_interface_handle_user(handle));
    if (cause != VEL_EVENT_CAUSE_RUN) {
        return;
    }
    ++w->calls;
    w->mask |= mask;
    if (w->remove_in_callback && w->handle != nullptr) {
        vel_interface_handle_remove(w->handle);
        w->handle = nullptr;
    }
}

// Runs the loop until the condition holds or the limit passes.
bool run_until(vel_event_loop* loop, const std::function<bool()>& cond) {
    return vek_test::run_loop_until(loop, cond, kSettleLimit, vel_utime{0, 50 * 1000});
}

TEST_F(OwnNamespace, NotifiesWhenAnAddressIsAddedAndRemoved) {
    run_in_namespace([](Failures& f) {
        bool made = ip({"link", "add", "vif0", "type", "veth", "peer", "name", "vif1"}) &&
                    ip({"link", "set", "vif0", "up"}) && ip({"link", "set", "vif1", "up"});
        NS_CHECK(f, made);
        if (!made) {
            return;
        }
        uint32_t bit = 1u << (if_nametoindex("vif1") & 31);
        vel_event_loop* loop = nullptr;
        NS_CHECK_EQ(f, vel_event_loop_new(&loop), VEL_ERR_SUCCESS);
        Watch w;
        NS_CHECK_EQ(f, vel_interface_add_notify(loop, on_change, &w, &w.handle), VEL_ERR_SUCCESS);
        if (w.handle == nullptr) {
            vel_event_loop_delete(loop);
            return;
        }

        vel_sockaddr address = inet("10.200.3.1");
        vel_sockaddr netmask = inet("255.255.255.0");
        NS_CHECK_EQ(f, vel_interface_add_address("vif1", &address, &netmask), VEL_ERR_SUCCESS);
        NS_CHECK(f, run_until(loop, [&] { return (w.mask & bit) != 0; }));
        // What a user does when told: list again, and find the new address.
        vel_interface vif1{};
        NS_CHECK(f, find_interface("vif1", &vif1));
        NS_CHECK(f, dotted(vif1.address) == "10.200.3.1");

        w.mask = 0;
        NS_CHECK_EQ(f, vel_interface_remove_address("vif1", &address, &netmask), VEL_ERR_SUCCESS);
        NS_CHECK(f, run_until(loop, [&] { return (w.mask & bit) != 0; }));
        NS_CHECK(f, find_interface("vif1", &vif1));
        NS_CHECK_EQ(f, static_cast<int>(vif1.address.family), static_cast<int>(VEL_AF_UNSPEC));

        // A callback may remove its own handle; later changes reach nobody.
        w.remove_in_callback = true;
        NS_CHECK_EQ(f, vel_interface_add_address("vif1", &address, &netmask), VEL_ERR_SUCCESS);
        NS_CHECK(f, run_until(loop, [&] { return w.handle == nullptr; }));
        uint32_t calls = w.calls;
        NS_CHECK(f, ip({"addr", "add", "10.200.4.1/24", "dev", "vif0"}));
        for (int i = 0; i < 5; ++i) {
            vel_utime wait{0, 20 * 1000};
            vel_event_loop_process(loop, &wait, nullptr);
        }
        NS_CHECK_EQ(f, w.calls, calls);
        if (w.handle != nullptr) {
            NS_CHECK_EQ(f, vel_interface_handle_remove(w.handle), VEL_ERR_SUCCESS);
        }
        vel_event_loop_delete(loop);
    });
}

TEST_F(OwnNamespace, ReportsAChangeWhenTheKernelDropsNotifications) {
    run_in_namespace([](Failures& f) {
        NS_CHECK(f, ip({"link", "add", "vif0", "type", "veth", "peer", "name", "vif1"}));
        vel_socket_t s = VEL_SOCKET_INVALID;
        NS_CHECK_EQ(f, vel_linux_interface_change_socket_open(&s), VEL_ERR_SUCCESS);
        if (s < 0) {
            return;
        }
        // The smallest receive buffer the kernel allows overflows after a few
        // messages left unread.
        int tiny = 1;
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
        for (int i = 1; i <= 40; ++i) {
            std::string cidr = "10.201.0." + std::to_string(i) + "/32";
            NS_CHECK(f, ip({"addr", "add", cidr.c_str(), "dev", "vif0"}));
        }
        bool lost = false;
        for (int i = 0; i < 1000; ++i) {
            bool changed = false;
            uint32_t mask = 0xffffffff;
            vel_error_t err = vel_linux_interface_change_read(s, &changed, &mask);
            if (err == VEL_ERR_TRYAGAIN) {
                break;
            }
            NS_CHECK_EQ(f, err, VEL_ERR_SUCCESS);
            NS_CHECK(f, changed);
            if (changed && mask == 0) {
                lost = true;
            }
        }
        NS_CHECK(f, lost);
        close(s);
    });
}

TEST(InterfaceNotify, RefusesMissingArguments) {
    vel_event_loop* loop = nullptr;
    ASSERT_EQ(vel_event_loop_new(&loop), VEL_ERR_SUCCESS);
    vel_interface_handle* h = reinterpret_cast<vel_interface_handle*>(0x1);
    EXPECT_EQ(vel_interface_add_notify(loop, nullptr, nullptr, &h), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(vel_interface_add_notify(nullptr, on_change, nullptr, &h), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_interface_add_notify(loop, on_change, nullptr, nullptr),
              VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_interface_add_notify_with_env(nullptr, on_change, nullptr, &h),
              VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_interface_handle_remove(nullptr), VEL_ERR_INVALIDPARAMETER);

    // A handle registers once and leaves the loop without registrations.
    Watch w;
    ASSERT_EQ(vel_interface_add_notify(loop, on_change, &w, &h), VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_interface_handle_user(h), &w);
    EXPECT_EQ(vel_event_loop_sockets__num_for_event(loop, VEL_SOCKET_EVENT_READ), 1u);
    EXPECT_EQ(vel_interface_handle_remove(h), VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_event_loop_sockets__num_for_event(loop, VEL_SOCKET_EVENT_READ), 0u);

    // Through an environment: on its loop.
    vel_env* env = nullptr;
    ASSERT_EQ(vel_env_setup_local_no_log(&env, loop), VEL_ERR_SUCCESS);
    ASSERT_EQ(vel_interface_add_notify_with_env(env, on_change, &w, &h), VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_event_loop_sockets__num_for_event(loop, VEL_SOCKET_EVENT_READ), 1u);
    EXPECT_EQ(vel_interface_handle_remove(h), VEL_ERR_SUCCESS);
    vel_env_release(env);
    vel_event_loop_delete(loop);
}

}  // namespace
