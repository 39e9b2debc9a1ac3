#!/usr/bin/env python3
"""Writes an archive record (brenvale-archive.db) of ARTICLES made-up articles
with IMAGES stored images each, in the record's own tables, for measuring
what a large record costs a run (bench/compare.sh, BENCH_RECORD).

Usage: synthetic-record.py OUT.db [ARTICLES=50000] [IMAGES=20]
"""
import sqlite3
import sys

SCHEMA = """
CREATE TABLE articles(
  key        TEXT PRIMARY KEY NOT NULL,
  url        TEXT NOT NULL,
  title      TEXT NOT NULL DEFAULT '',
  date_ms    INTEGER NOT NULL DEFAULT 0,
  file       TEXT,
  name_key   TEXT UNIQUE,
  comments   INTEGER NOT NULL DEFAULT 0,
  saved_at   TEXT NOT NULL DEFAULT '',
  whole      INTEGER NOT NULL DEFAULT 0,
  removed_ms INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX articles_by_date ON articles(date_ms DESC, file);
CREATE TABLE images(
  key  TEXT NOT NULL REFERENCES articles(key) ON DELETE CASCADE,
  file TEXT NOT NULL,
  PRIMARY KEY(key, file)
) WITHOUT ROWID;
CREATE TABLE walks(
  account   TEXT PRIMARY KEY NOT NULL,
  top_key   TEXT NOT NULL DEFAULT '',
  resume_at INTEGER NOT NULL DEFAULT -1,
  complete  INTEGER NOT NULL DEFAULT 0
);
PRAGMA user_version = 1;
"""


def main():
    out = sys.argv[1]
    articles = int(sys.argv[2]) if len(sys.argv) > 2 else 50000
    images = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    db = sqlite3.connect(out)
    db.executescript(SCHEMA)
    with db:
        for n in range(articles):
            key = f"U3ludGhldGlj/{1000000 + n}/1"
            title = f"往期文章 第{n}篇：一个足够长的标题，像真实的公众号文章那样"
            file = f"{title}.html"
            db.execute(
                "INSERT INTO articles VALUES(?,?,?,?,?,?,?,?,?,0)",
                (key, f"https://mp.weixin.qq.com/s?__biz=U3ludGhldGlj&mid={1000000 + n}&idx=1&sn=x",
                 title, 1400000000000 + n * 3600000, file, file.lower(), n % 7,
                 "2026-01-01T00:00:00Z", 1))
            db.executemany("INSERT INTO images VALUES(?,?)",
                           [(key, f"images/{n:016x}{k:016x}.jpg") for k in range(images)])
    db.close()


if __name__ == "__main__":
    main()
