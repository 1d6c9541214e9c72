#pragma once
// Who keeps a serial device from being ours: lock files and the programs that hold it.
//
// Programs that follow the UUCP convention, QSerialPort among them, leave a lock file "LCK.."
// and the device's name below /dev (its slashes as "_") in one of the usual folders, with their
// pid on its first line. TakeOverLocks removes those whose owners have ended (a run killed hard,
// a zombie whose end its parent has not yet taken note of), and says what keeps the device
// closed still: a live owner (its pid), a file of an ended owner that we may not remove (why),
// or a file that names no owner. HolderOf names the program that holds a device, from the owner
// given, the system's list of flock locks, or the descriptors we may look at: "minicom, process
// 812"; empty where nothing tells. Windows opens a device unshared and leaves no lock behind.

#include <QString>

enum class TLock {
    Free,    // no lock file, or only those of owners that have ended (now removed)
    Unknown, // a lock file that names no owner, or that we cannot read: QSerialPort decides
    Stuck,   // the lock file of an owner that has ended, which we may not remove
    InUse,   // a live program holds the device
};

struct TLockState {
    TLock Lock = TLock::Free;
    QString Stuck;    // Stuck: the file and why it stays
    qint64 Owner = 0; // InUse: the live owner's pid, where its file names it
};

TLockState TakeOverLocks(const QString &device);
QString HolderOf(const QString &device, qint64 owner = 0);
