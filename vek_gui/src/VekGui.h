// The settings application Quillane below its windows: everything of it
// that needs no display.
//
//   VekGuiClient.h  VekClient, the wrapper of the service client
//                   (vek_manager/client/vek_client.h) for the window: the
//                   display models of the service's records, the listeners,
//                   the requests, and VekClientThread, the watcher that waits
//                   on the client's socket and asks the main thread to process
//   VekModel.h      VekInfo, VekOptions, VekConfig, VekState: the service's
//                   records as the texts the window shows, and back
//   VekFactory.h    VekFactory, which makes the models, the client, the lock
//                   client and the panel, so a platform supplies its own
//   VekUtil.h       byte strings and wxString, the resource folder, URL texts
//   VekLockClient.h VekLockClient, which locks and unlocks the device on a
//                   worker thread of its own (garvel_pdp/device/lock_client.h)
//                   and queues its end to the frame (LockClientOpCompleteEvent)
//
// This module links wxWidgets' base library alone (wxThread, wxMutex,
// wxString, wxEvtHandler, wxConfig) and is compiled with wxUSE_GUI=0, so none
// of it can reach a window class; its test programs link no GTK. What needs
// the core library (the image manager's bitmaps and icons, the choice helpers,
// the device-name text control, log collection with its progress dialog) is
// the module vek_gui/src/ui; the window layout, the frame and the panel are
// vek_gui/gen and vek_gui; the Linux integration is vek_gui/src/osx.
//
// Threads: everything here runs on the wx main thread, except VekClientThread
// and the two VekClient operations it calls (see VekGuiClient.h), and the
// lock client's worker thread (see VekLockClient.h).
#pragma once
