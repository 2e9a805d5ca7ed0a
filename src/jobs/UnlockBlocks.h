// Wrong unlock passwords, kept per job digest in a small file of a state folder, so that a
// restart of the program neither ends a block nor gives three more tries. The folder is the
// user's state folder unless the caller names another (a station policy names its own, which the
// operator cannot write).
//
// The file holds wall-clock times: a block has to outlast the program, which a clock that starts
// with the program cannot. The job session still counts the running block on its own clock that
// never goes back, and takes at most a minute from the file, so setting the computer's clock back
// does not lengthen a block.
#pragma once

#include <QDateTime>
#include <QString>

namespace corvex {

class UnlockBlocks {
public:
    struct State {
        int wrongTries = 0;     // since the last block or the last right password
        QDateTime blockedUntil; // invalid when Unlock is not blocked
        friend bool operator==(const State&, const State&) = default;
    };

    // The user's state folder: the one the program keeps its records file in.
    static QString DefaultFolder();
    // "unlock-blocks.json"
    static QString FileName();

    // An empty folder is DefaultFolder().
    explicit UnlockBlocks(const QString& folder = {});

    QString folder() const;
    QString path() const;

    // The state kept for the job; none for a job the file does not name. A file that cannot be
    // read or is not one of these counts as naming none, with the reason in error.
    State load(const QString& digest, QString* error) const;
    // Keeps the state for the job (a state without tries and block removes the job); entries
    // whose block is over by now go at the same time. Written whole: the old file stays until
    // the new one is complete.
    bool store(const QString& digest, const State& state, const QDateTime& now, QString* error);

private:
    QString m_folder;
};

} // namespace corvex
