#!/usr/bin/python3
"""Finishes an MSI that wixl built, in place: gives the executable's File row its version (wixl
writes none, and a versioned file carries no hash), and replaces what wixl takes from the clock
and the random generator, the package code and the creation and save times, with given values,
so that the same inputs give the same bytes.

Usage: finish-msi.py MSI FILE_ID VERSION PACKAGE_CODE UNIX_TIME
"""
import sys

import gi

gi.require_version("Libmsi", "1.0")
from gi.repository import Libmsi  # noqa: E402


# A FILETIME counts 100 ns ticks from 1601-01-01, 11644473600 s before the Unix epoch.
FILETIME_EPOCH_OFFSET = 11644473600
FILETIME_TICKS_PER_SECOND = 10_000_000
# How many summary properties may change at once; a handful are.
SUMMARY_UPDATES = 20


def run(database, sql):
    query = Libmsi.Query.new(database, sql)
    query.execute(None)
    query.close()


def main(msi, file_id, version, package_code, unix_time):
    database = Libmsi.Database.new(msi, Libmsi.DbFlags.TRANSACT, None)
    run(database, f"UPDATE `File` SET `Version` = '{version}' WHERE `File` = '{file_id}'")
    run(database, f"DELETE FROM `MsiFileHash` WHERE `File_` = '{file_id}'")

    summary = Libmsi.SummaryInfo.new(database, SUMMARY_UPDATES)
    summary.set_string(Libmsi.Property.UUID, "{" + package_code.upper() + "}")
    for time_property in (Libmsi.Property.CREATED_TM, Libmsi.Property.LASTSAVED_TM):
        summary.set_filetime(time_property, (int(unix_time) + FILETIME_EPOCH_OFFSET) * FILETIME_TICKS_PER_SECOND)
    summary.persist()
    database.commit()


if __name__ == "__main__":
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    main(*sys.argv[1:])
