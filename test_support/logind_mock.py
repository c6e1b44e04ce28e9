'''logind stand-in for the power tests, loaded by python3-dbusmock.

The stock logind template, with inhibitors whose holders a test can watch:
Inhibit hands out the write end of a pipe and the mock keeps the read end,
and the mock's GetInhibitors says, at the moment it is called, whether each
holder still has its end open (the read end hangs up once the last write end
is closed). The stock ListInhibitors learns of a close only later, from the
main loop, so it cannot show the order of a release and a callback.
'''

import os
import select

import dbus
from dbusmock import MOCK_IFACE
from dbusmock.templates.logind import *  # noqa: F401,F403 pylint: disable=wildcard-import
from dbusmock.templates.logind import load  # noqa: F401 pylint: disable=unused-import

_inhibitors = []  # [what, who, why, mode, read end], in the order taken


@dbus.service.method(MAIN_IFACE, in_signature='ssss', out_signature='h')  # noqa: F405
def Inhibit(_, what, who, why, mode):
    read_end, write_end = os.pipe()
    _inhibitors.append((what, who, why, mode, read_end))
    # UnixFd holds a duplicate, closed once the reply has gone: the mock
    # keeps no write end of its own.
    held = dbus.types.UnixFd(write_end)
    os.close(write_end)
    return held


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(ssssb)')
def GetInhibitors(_):
    '''Every inhibitor taken, with whether its holder keeps it open.'''
    out = []
    for what, who, why, mode, read_end in _inhibitors:
        poller = select.poll()
        poller.register(read_end, select.POLLHUP)
        held = not poller.poll(0)
        out.append((what, who, why, mode, dbus.Boolean(held)))
    return out
