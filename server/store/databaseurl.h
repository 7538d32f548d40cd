#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// A PostgreSQL database named by a libpq URI:
// postgresql://USER[:PASSWORD]@HOST[:PORT]/DBNAME[?PARAM=VALUE&...], where "host" may also
// come as a parameter naming a socket folder (?host=/run/postgresql). The password never leaves
// this record except for the connection itself: redacted() is what logs and errors show.
struct DatabaseUrl {
    // A host name, an address, or a folder holding the server's Unix socket; empty for libpq's
    // default.
    QString host;
    // -1 for the default port.
    int port = -1;
    QString user;
    QString password;
    QString databaseName;
    // The other libpq parameters, as "key=value" (sslmode, connect_timeout, ...).
    QStringList parameters;

    // Whether `text` names PostgreSQL rather than a folder.
    static bool looksLikeUrl(const QString &text);
    // The parsed URL, or the reason it cannot be read in `error` (which never holds the
    // password).
    static std::optional<DatabaseUrl> parse(const QString &text, QString *error);
    // The URL without its password, for log lines and error texts.
    QString redacted() const;
    // The URL back, password included, for tools that connect themselves (pg_dump).
    QString toString() const;
};
