#include "servercli.h"

#include "admin.h"
#include "chatserver.h"
#include "eventloop.h"
#include "serverlogging.h"
#include "signalwatcher.h"
#include "storelocation.h"
#include "tlstcpserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace
{

constexpr quint16 defaultPort = 8443;
constexpr int defaultHistoryPage = 50;
const ChatServer::Options defaultOptions;
// Exit code for a command line that cannot be understood.
constexpr int usageError = 2;

const char description[] = R"(Ferrow chat server.

Serves the chat protocol on ws://ADDR:PORT/ws, the files under DATA_DIR/static at
http://ADDR:PORT/static/ and the files sent in chats (POST /upload, GET /static/upload/),
all on one port; with --tls-cert and --tls-key, wss:// and https:// instead. Stops cleanly on SIGTERM or SIGINT.
Without a command it serves; the commands administer the data directory and exit:

  add-user USERNAME           add a user; the password is the first line of standard input
  passwd USERNAME             give a user a new password, read from the first line of
                              standard input; their tokens are revoked and running servers
                              close their connections
  disable-user USERNAME       refuse the user's logins; running servers close their
                              connections within a second
  enable-user USERNAME        allow the user's logins again
  list-users [--json]         list the users: name, id, disabled or not, last login; with
                              --json one JSON object per line
  set-avatar USERNAME FILE    copy a picture (png, jpg, gif, webp, bmp; at most 5 MiB) into
                              DATA_DIR/static/avatars and make it the user's avatar
  create-group NAME USERNAME...
                              create a group chat; the first user owns it
  seed-demo                   add users alice, bob and carol (password "demo"), a group
                              "Team" with all three, a private chat of alice and bob, and
                              a few dozen messages
  backup FILE                 write a consistent copy of the database to FILE (which must
                              not exist), also while the server serves

The administration commands may run while the server serves, with the same --data-dir or
--database: within a second, the connected members of a new group see it, everyone sees a
new user or avatar, and a changed password or a disabled account ends the user's sessions on
every server. With --database, the commands and any number of servers share the PostgreSQL
database; backup then names the pg_dump command to run instead.)";

// A number of bytes, with K, M or G for binary multiples; nothing for anything else.
std::optional<qint64> byteSize(const QString &text)
{
    static const QString suffixes = QStringLiteral("KMG");
    const int power = text.isEmpty() ? -1 : suffixes.indexOf(text.back().toUpper());
    bool ok = false;
    const qint64 number = (power < 0 ? text : text.chopped(1)).toLongLong(&ok);
    if (!ok || number < 0 || number > (qint64(1) << (62 - 10 * (power + 1))))
        return std::nullopt;
    return number << (10 * (power + 1));
}

void printError(const QString &message)
{
    std::fprintf(stderr, "ferrow-server: %s\n", qPrintable(message));
}

// The first line of standard input; `valid` is false when it is not UTF-8, which would otherwise
// be stored as replacement characters that other garbage matches too.
QString readPassword(bool *valid)
{
    const bool terminal = ::isatty(STDIN_FILENO);
    termios saved = {};
    if (terminal) {
        std::fprintf(stderr, "Password: ");
        std::fflush(stderr);
        ::tcgetattr(STDIN_FILENO, &saved);
        termios silent = saved;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &silent);
    }
    std::string line;
    std::getline(std::cin, line);
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::fprintf(stderr, "\n");
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    const QByteArray bytes = QByteArray::fromStdString(line);
    const QString password = QString::fromUtf8(bytes);
    *valid = password.toUtf8() == bytes;
    return password;
}

// Every connection takes a descriptor, and the usual soft limit of 1024 is reached by a few
// hundred clients; the hard limit is what the administrator really allows.
void raiseDescriptorLimit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        qCWarning(lcServer) << "cannot raise the open file limit above" << quint64(before);
        return;
    }
    qCInfo(lcServer) << "open file limit raised from" << quint64(before) << "to"
                     << quint64(limit.rlim_cur);
}

int serve(const StoreLocation &location,
    const QHostAddress &address,
    quint16 port,
    ChatServer::Options options,
    const QSslConfiguration &tls)
{
    raiseDescriptorLimit();
    SignalWatcher watcher;
    if (!watcher.isValid())
        qCWarning(lcServer) << "cannot watch for SIGTERM and SIGINT";

    options.staticDir = QDir(location.dataDir).filePath(QStringLiteral("static"));
    options.tls = tls;
    ChatServer server(location.connector(), options);
    if (!server.listen(address, port)) {
        printError(QStringLiteral("cannot listen on %1:%2: %3")
                       .arg(address.toString())
                       .arg(port)
                       .arg(server.errorString()));
        return 1;
    }
    QObject::connect(&watcher, &SignalWatcher::signalled, &server, [&server](int signalNumber) {
        qCInfo(lcServer) << "received signal" << signalNumber;
        // A second signal does not wait for clients any longer.
        static bool again = false;
        if (again)
            QCoreApplication::exit(0);
        again = true;
        server.shutdown();
    });
    QObject::connect(&server, &ChatServer::stopped, QCoreApplication::instance(), [] {
        QCoreApplication::exit(0);
    });
    qCInfo(lcServer).noquote() << "database" << location.describe();
    std::printf("listening on %s:%u (%s)\n",
        qPrintable(server.serverAddress().toString()),
        static_cast<unsigned>(server.serverPort()),
        server.isSecure() ? "wss:// and https://" : "ws:// and http://, no TLS");
    std::fflush(stdout);
    const int code = QCoreApplication::exec();
    qCInfo(lcServer) << "stopped";
    return code;
}

} // namespace

int runServerCli(const QStringList &arguments)
{
    QCoreApplication::setOrganizationName(QStringLiteral("Ferrow"));
    QCoreApplication::setApplicationName(QStringLiteral("ferrow-server"));
    qSetMessagePattern(QStringLiteral("%{time yyyy-MM-dd hh:mm:ss} "
                                      "%{if-warning}warning: %{endif}"
                                      "%{if-critical}error: %{endif}%{message}"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(description));
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QString defaultDataDir =
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    const QCommandLineOption dataDirOption(QStringLiteral("data-dir"),
        QStringLiteral("Keep the database and static files in DIR (default: %1).")
            .arg(defaultDataDir),
        QStringLiteral("DIR"),
        defaultDataDir);
    const QCommandLineOption databaseOption(QStringLiteral("database"),
        QStringLiteral("Keep users, chats and messages in the PostgreSQL database of URL "
                       "(postgresql://USER[:PASSWORD]@HOST[:PORT]/DBNAME, also "
                       "?host=/socket/dir) rather than in SQLite in DIR; DIR still holds the "
                       "static files. Several servers may share one database."),
        QStringLiteral("URL"));
    const QCommandLineOption listenOption(QStringLiteral("listen"),
        QStringLiteral("Listen on address ADDR (default: 127.0.0.1, this machine only; "
                       "0.0.0.0 serves every network)."),
        QStringLiteral("ADDR"),
        QStringLiteral("127.0.0.1"));
    const QCommandLineOption portOption(QStringLiteral("port"),
        QStringLiteral("Listen on PORT (default: %1; 0 picks a free port).").arg(defaultPort),
        QStringLiteral("PORT"),
        QString::number(defaultPort));
    const QCommandLineOption pageOption(QStringLiteral("history-page"),
        QStringLiteral("Send up to N messages per chat and history page (default: %1).")
            .arg(defaultHistoryPage),
        QStringLiteral("N"),
        QString::number(defaultHistoryPage));
    const QCommandLineOption perAddressOption(QStringLiteral("max-connections-per-address"),
        QStringLiteral("Accept at most N connections at a time from one address, and pace its "
                       "password checks (default: %1; 0 for neither, as behind a proxy).")
            .arg(defaultOptions.maxConnectionsPerAddress),
        QStringLiteral("N"),
        QString::number(defaultOptions.maxConnectionsPerAddress));
    const QCommandLineOption certOption(QStringLiteral("tls-cert"),
        QStringLiteral("Serve wss:// and https:// with the PEM certificate (and its chain) in "
                       "FILE; needs --tls-key."),
        QStringLiteral("FILE"));
    const QCommandLineOption keyOption(QStringLiteral("tls-key"),
        QStringLiteral("The unencrypted PEM private key of --tls-cert."),
        QStringLiteral("FILE"));
    const QCommandLineOption eventLoopOption(QStringLiteral("event-loop"),
        QStringLiteral("Serve the sockets on LOOP: epoll (our own over Linux's epoll; the "
                       "default) or qt (Qt's own, which polls every socket on each pass)."),
        QStringLiteral("LOOP"),
        eventLoopName(defaultEventLoop));
    const QCommandLineOption perUserOption(QStringLiteral("max-connections-per-user"),
        QStringLiteral("Keep at most N logged-in connections per user (default: %1; 0 for no "
                       "limit).")
            .arg(defaultOptions.maxConnectionsPerUser),
        QStringLiteral("N"),
        QString::number(defaultOptions.maxConnectionsPerUser));
    const QCommandLineOption groupMembersOption(QStringLiteral("max-group-members"),
        QStringLiteral("Let a group created or extended from a client hold at most N members "
                       "(default: %1).")
            .arg(defaultOptions.maxGroupMembers),
        QStringLiteral("N"),
        QString::number(defaultOptions.maxGroupMembers));
    const QCommandLineOption uploadDirOption(QStringLiteral("upload-dir"),
        QStringLiteral("Keep uploaded files in DIR (default: DATA_DIR/uploads); servers that "
                       "share a database share it too, on a shared file system."),
        QStringLiteral("DIR"));
    const QCommandLineOption maxUploadOption(QStringLiteral("max-upload-size"),
        QStringLiteral("Accept uploads of at most SIZE bytes (K, M, G for KiB, MiB, GiB; "
                       "default: 100M)."),
        QStringLiteral("SIZE"),
        QStringLiteral("100M"));
    const QCommandLineOption quotaOption(QStringLiteral("upload-quota"),
        QStringLiteral("Keep at most SIZE bytes of uploads per user (K, M, G as above; default: "
                       "0, no quota)."),
        QStringLiteral("SIZE"),
        QStringLiteral("0"));
    const QCommandLineOption jsonOption(
        QStringLiteral("json"), QStringLiteral("list-users prints one JSON object per line."));
    parser.addOptions({ dataDirOption,
        databaseOption,
        listenOption,
        portOption,
        pageOption,
        perAddressOption,
        perUserOption,
        groupMembersOption,
        eventLoopOption,
        certOption,
        keyOption,
        uploadDirOption,
        maxUploadOption,
        quotaOption,
        jsonOption });
    parser.addPositionalArgument(QStringLiteral("command"),
        QStringLiteral("add-user, passwd, disable-user, enable-user, list-users, set-avatar, "
                       "create-group, seed-demo or backup; none to serve."),
        QStringLiteral("[command [arguments...]]"));

    if (!parser.parse(arguments)) {
        printError(parser.errorText());
        return usageError;
    }
    if (parser.isSet(helpOption)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }

    bool ok = false;
    const uint port = parser.value(portOption).toUInt(&ok);
    if (!ok || port > 65535) {
        printError(QStringLiteral("invalid port: ") + parser.value(portOption));
        return usageError;
    }
    const int historyPage = parser.value(pageOption).toInt(&ok);
    if (!ok || historyPage < 1 || historyPage > 1000) {
        printError(QStringLiteral("the history page must be 1 to 1000 messages"));
        return usageError;
    }
    ChatServer::Options options;
    options.historyPage = historyPage;
    options.maxConnectionsPerAddress = parser.value(perAddressOption).toInt(&ok);
    if (!ok || options.maxConnectionsPerAddress < 0) {
        printError(QStringLiteral("invalid connection limit: ") + parser.value(perAddressOption));
        return usageError;
    }
    options.maxConnectionsPerUser = parser.value(perUserOption).toInt(&ok);
    if (!ok || options.maxConnectionsPerUser < 0) {
        printError(QStringLiteral("invalid connection limit: ") + parser.value(perUserOption));
        return usageError;
    }
    options.maxGroupMembers = parser.value(groupMembersOption).toInt(&ok);
    if (!ok || options.maxGroupMembers < 2) {
        printError(QStringLiteral("a group must be able to hold at least 2 members"));
        return usageError;
    }
    const std::optional<qint64> maxUpload = byteSize(parser.value(maxUploadOption));
    const std::optional<qint64> quota = byteSize(parser.value(quotaOption));
    if (!maxUpload || *maxUpload < 1 || !quota) {
        printError(QStringLiteral("invalid size: ")
            + parser.value(!maxUpload || *maxUpload < 1 ? maxUploadOption : quotaOption));
        return usageError;
    }
    options.maxUploadSize = *maxUpload;
    options.uploadQuota = *quota;
    options.uploadDir = parser.isSet(uploadDirOption)
        ? parser.value(uploadDirOption)
        : QDir(parser.value(dataDirOption)).filePath(QStringLiteral("uploads"));
    // main() has installed it already; here it is only checked.
    if (!eventLoopNamed(parser.value(eventLoopOption))) {
        printError(QStringLiteral("unknown event loop: ") + parser.value(eventLoopOption));
        return usageError;
    }
    const QString listenText = parser.value(listenOption);
    QHostAddress address;
    if (listenText == QLatin1String("localhost"))
        address = QHostAddress::LocalHost;
    else if (!address.setAddress(listenText)) {
        printError(QStringLiteral("invalid listen address: ") + listenText);
        return usageError;
    }

    if (parser.isSet(certOption) != parser.isSet(keyOption)) {
        printError(QStringLiteral("--tls-cert and --tls-key go together"));
        return usageError;
    }

    const QStringList positional = parser.positionalArguments();
    const QString command = positional.value(0);
    const QStringList commandArguments = positional.mid(1);
    const auto expectArguments = [&](int minimum, int maximum) {
        if (commandArguments.size() >= minimum && commandArguments.size() <= maximum)
            return true;
        printError(QStringLiteral("wrong number of arguments for %1; see --help").arg(command));
        return false;
    };
    const QStringList oneUserCommands = { QStringLiteral("add-user"),
        QStringLiteral("passwd"),
        QStringLiteral("disable-user"),
        QStringLiteral("enable-user") };
    if (!command.isEmpty() && !oneUserCommands.contains(command)
        && command != QLatin1String("list-users") && command != QLatin1String("set-avatar")
        && command != QLatin1String("create-group") && command != QLatin1String("seed-demo")
        && command != QLatin1String("backup")) {
        printError(QStringLiteral("unknown command %1; see --help").arg(command));
        return usageError;
    }
    if (parser.isSet(jsonOption) && command != QLatin1String("list-users")) {
        printError(QStringLiteral("--json goes with list-users"));
        return usageError;
    }
    if ((oneUserCommands.contains(command) && !expectArguments(1, 1))
        || (command == QLatin1String("list-users") && !expectArguments(0, 0))
        || (command == QLatin1String("set-avatar") && !expectArguments(2, 2))
        || (command == QLatin1String("create-group") && !expectArguments(2, 10000))
        || (command == QLatin1String("seed-demo") && !expectArguments(0, 0))
        || (command == QLatin1String("backup") && !expectArguments(1, 1))
        || (command.isEmpty() && !expectArguments(0, 0)))
        return usageError;

    StoreLocation location;
    location.dataDir = parser.value(dataDirOption);
    if (parser.isSet(databaseOption)) {
        QString urlError;
        location.database = DatabaseUrl::parse(parser.value(databaseOption), &urlError);
        if (!location.database) {
            printError(QStringLiteral("invalid --database: ") + urlError);
            return usageError;
        }
    }
    const QString &dataDir = location.dataDir;
    // Whatever the server creates (the data directory, avatars) is for its owner alone.
    ::umask(077);
    // Created or upgraded here, before the server opens its own connections to it.
    QString openError;
    std::unique_ptr<Store> store = location.open(&openError);
    if (!store) {
        printError(openError);
        return 1;
    }
    Store &db = *store;

    QString error;
    if (command.isEmpty()) {
        QSslConfiguration tls;
        if (parser.isSet(certOption)) {
            QString tlsError;
            const auto loaded = TlsTcpServer::loadConfiguration(
                parser.value(certOption), parser.value(keyOption), &tlsError);
            if (!loaded) {
                printError(tlsError);
                return 1;
            }
            tls = *loaded;
        }
        store.reset();
        return serve(location, address, static_cast<quint16>(port), options, tls);
    }
    if (command == QLatin1String("add-user") || command == QLatin1String("passwd")) {
        bool utf8 = true;
        const QString password = readPassword(&utf8);
        if (!utf8)
            error = QStringLiteral("the password is not UTF-8 text");
        else if (command == QLatin1String("add-user"))
            error = admin::addUser(db, commandArguments.at(0), password);
        else
            error = admin::setPassword(db, commandArguments.at(0), password);
    } else if (command == QLatin1String("disable-user") || command == QLatin1String("enable-user"))
        error = admin::setDisabled(
            db, commandArguments.at(0), command == QLatin1String("disable-user"));
    else if (command == QLatin1String("list-users")) {
        for (const QString &line : admin::listUsers(db, parser.isSet(jsonOption)))
            std::printf("%s\n", line.toUtf8().constData());
    } else if (command == QLatin1String("set-avatar"))
        error = admin::setAvatar(db,
            QDir(dataDir).filePath(QStringLiteral("static")),
            commandArguments.at(0),
            commandArguments.at(1));
    else if (command == QLatin1String("backup"))
        error = db.backupTo(commandArguments.at(0))
            ? QString()
            : QStringLiteral("cannot back up to %1: %2")
                  .arg(commandArguments.at(0), db.lastError());
    else if (command == QLatin1String("create-group"))
        error = admin::createGroup(db, commandArguments.at(0), commandArguments.mid(1));
    else
        error = admin::seedDemo(db);
    if (!error.isEmpty()) {
        printError(error);
        return 1;
    }
    return 0;
}
