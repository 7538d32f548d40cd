#include "databaseurl.h"
#include "postgresstore.h"

#include <QtTest>

class TestDatabaseUrl : public QObject
{
    Q_OBJECT

private slots:
    void readsLibpqUris_data();
    void readsLibpqUris();
    void refusesBadUris_data();
    void refusesBadUris();
    void passwordShowsNowhere();
};

void TestDatabaseUrl::readsLibpqUris_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("database");
    QTest::addColumn<QStringList>("parameters");

    QTest::newRow("everything") << QStringLiteral("postgresql://ferrow:s3cret@db.example:6432/chat")
                                << QStringLiteral("db.example") << 6432 << QStringLiteral("ferrow")
                                << QStringLiteral("s3cret") << QStringLiteral("chat")
                                << QStringList();
    QTest::newRow("socket folder as parameter")
        << QStringLiteral("postgresql://ferrow@/chat?host=/run/postgresql")
        << QStringLiteral("/run/postgresql") << -1 << QStringLiteral("ferrow") << QString()
        << QStringLiteral("chat") << QStringList();
    QTest::newRow("escaped socket folder and password, short scheme")
        << QStringLiteral("postgres://u:p%40ss%3Aw@/chat?host=%2Ftmp%2Fpg&port=5433")
        << QStringLiteral("/tmp/pg") << 5433 << QStringLiteral("u") << QStringLiteral("p@ss:w")
        << QStringLiteral("chat") << QStringList();
    QTest::newRow("IPv6 host and other parameters")
        << QStringLiteral("postgresql://[::1]:5432/chat?sslmode=require&connect_timeout=5")
        << QStringLiteral("::1") << 5432 << QString() << QString() << QStringLiteral("chat")
        << QStringList { QStringLiteral("sslmode=require"), QStringLiteral("connect_timeout=5") };
}

void TestDatabaseUrl::readsLibpqUris()
{
    QFETCH(QString, text);
    QString error;
    const std::optional<DatabaseUrl> url = DatabaseUrl::parse(text, &error);
    QVERIFY2(url, qPrintable(error));
    QTEST(url->host, "host");
    QTEST(url->port, "port");
    QTEST(url->user, "user");
    QTEST(url->password, "password");
    QTEST(url->databaseName, "database");
    QTEST(url->parameters, "parameters");
    // Written back and read again, it names the same database.
    const std::optional<DatabaseUrl> again = DatabaseUrl::parse(url->toString(), &error);
    QVERIFY2(again, qPrintable(url->toString()));
    QCOMPARE(again->toString(), url->toString());
    QCOMPARE(again->password, url->password);
}

void TestDatabaseUrl::refusesBadUris_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("a folder") << QStringLiteral("/var/lib/ferrow");
    QTest::newRow("other scheme") << QStringLiteral("mysql://u@h/db");
    QTest::newRow("no database") << QStringLiteral("postgresql://u:pw@host");
    QTest::newRow("port not a number") << QStringLiteral("postgresql://u:pw@host:x/db");
    QTest::newRow("port out of range") << QStringLiteral("postgresql://u:pw@host:70000/db");
    QTest::newRow("unclosed bracket") << QStringLiteral("postgresql://u:pw@[::1/db");
    QTest::newRow("parameter without value") << QStringLiteral("postgresql://u:pw@h/db?sslmode");
    QTest::newRow("semicolon in a parameter") << QStringLiteral("postgresql://u:pw@h/db?a=b;c");
}

void TestDatabaseUrl::refusesBadUris()
{
    QFETCH(QString, text);
    QString error;
    QVERIFY(!DatabaseUrl::parse(text, &error));
    QVERIFY(!error.isEmpty());
    QVERIFY2(!error.contains(QLatin1String("pw")), qPrintable(error));
}

void TestDatabaseUrl::passwordShowsNowhere()
{
    const QString password = QStringLiteral("hunter2-very-secret");
    const std::optional<DatabaseUrl> url = DatabaseUrl::parse(QStringLiteral("postgresql://ferrow:")
            + password + QStringLiteral("@/chat?host=/nonexistent/socket"),
        nullptr);
    QVERIFY(url);
    QVERIFY(!url->redacted().contains(password));
    QVERIFY(url->redacted().contains(QLatin1String("/nonexistent/socket")));
    // A connection that fails says where it tried, not with what.
    PostgresStore store;
    QVERIFY(!store.open(*url));
    QVERIFY(store.lastError().contains(QLatin1String("nonexistent")));
    QVERIFY2(!store.lastError().contains(password), qPrintable(store.lastError()));
    QVERIFY(!store.backupTo(QStringLiteral("/tmp/copy")));
    QVERIFY(store.lastError().contains(QLatin1String("pg_dump")));
    QVERIFY2(!store.lastError().contains(password), qPrintable(store.lastError()));
}

QTEST_GUILESS_MAIN(TestDatabaseUrl)
#include "tst_databaseurl.moc"
