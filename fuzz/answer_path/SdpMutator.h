#pragma once

#include <QString>
#include <QStringList>

#include <random>

// Structure-aware changes to a viewer's answer and its ICE candidates: what a broken or hostile
// viewer could send, one plausible edit at a time, so that the text still mostly parses and gets
// past the easy refusals to the parts of the engine that matter.
namespace answer_fuzz {

using Random = std::mt19937_64;

// An SDP cut into its session part and its media sections, one line per entry, without line ends.
struct SdpText {
    QStringList session;
    QList<QStringList> sections;

    static SdpText parse(const QString &sdp);
    QString text() const;
};

// A browser's answer to `offer`: every section accepted, receive-only, every offered codec kept.
QString answerFor(const QString &offer);

// A host candidate on 127.0.0.1 as a browser writes it.
QString validCandidate(Random &random);

// `count` random edits of `answer`; each edit is named in `applied`.
QString mutateAnswer(const QString &answer, Random &random, int count, QStringList *applied);

// One random edit of a candidate line.
QString mutateCandidate(const QString &candidate, Random &random, QStringList *applied);

} // namespace answer_fuzz
