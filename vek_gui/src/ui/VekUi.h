// The settings application's utilities that need wxWidgets' core library:
// the image manager (pictures from the application's resource folder), the
// helpers that fill and select wxChoice entries, the device-name text control
// and its validator, and log collection with its progress dialog. Loading an
// image needs no display; a bitmap, an icon or a control may.
//
// Threads: the wx main thread only.
#pragma once
