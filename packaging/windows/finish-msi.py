#!/usr/bin/python3
"""Finishes an MSI that wixl built, in place: gives the executable's File row its version (wixl
writes none, and a versioned file carries no hash), sets the installed service's recovery (wixl
writes no MsiServiceConfigFailureActions table), and replaces what wixl takes from the clock and
the random generator, the package code and the creation and save times, with given values, so that
the same inputs give the same bytes.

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

# The service's recovery: restarted a second after each of its first two failures, then left
# stopped, until a day without failures has reset the count. The lists are the Installer's, with
# [~] between items: 1 is SC_ACTION_RESTART, 0 SC_ACTION_NONE.
RECOVERY_ACTIONS = "1[~]1[~]0"
RECOVERY_DELAYS_MS = "1000[~]1000[~]0"
RECOVERY_RESET_SECONDS = 24 * 60 * 60
# When the settings apply: msidbServiceConfigEventInstall | msidbServiceConfigEventReinstall.
RECOVERY_EVENTS = 1 | 4
# After InstallServices (5800), before StartServices (5900), where Windows' own sequences put it.
CONFIGURE_SERVICES_SEQUENCE = 5850
# The action needs Windows Vista or later.
CONFIGURE_SERVICES_CONDITION = "VersionNT>=600"


def run(database, sql):
    query = Libmsi.Query.new(database, sql)
    query.execute(None)
    query.close()


def installed_services(database):
    """(Name, Component_) of each row of the ServiceInstall table."""
    query = Libmsi.Query.new(database, "SELECT `Name`, `Component_` FROM `ServiceInstall`")
    query.execute(None)
    services = []
    while (record := query.fetch()) is not None:
        services.append((record.get_string(1), record.get_string(2)))
    query.close()
    return services


def add_service_recovery(database):
    """Gives every installed service the recovery settings above."""
    run(database, "CREATE TABLE `MsiServiceConfigFailureActions` ("
                  "`MsiServiceConfigFailureActions` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE, "
                  "`Event` SHORT NOT NULL, `ResetPeriod` LONG, `RebootMessage` LONGCHAR LOCALIZABLE, "
                  "`Command` LONGCHAR LOCALIZABLE, `Actions` LONGCHAR, `DelayActions` LONGCHAR, "
                  "`Component_` CHAR(72) NOT NULL PRIMARY KEY `MsiServiceConfigFailureActions`)")
    for index, (name, component) in enumerate(installed_services(database)):
        run(database, "INSERT INTO `MsiServiceConfigFailureActions` (`MsiServiceConfigFailureActions`, `Name`, "
                      "`Event`, `ResetPeriod`, `Actions`, `DelayActions`, `Component_`) VALUES "
                      f"('ServiceRecovery{index}', '{name}', {RECOVERY_EVENTS}, {RECOVERY_RESET_SECONDS}, "
                      f"'{RECOVERY_ACTIONS}', '{RECOVERY_DELAYS_MS}', '{component}')")
    run(database, "INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES "
                  f"('MsiConfigureServices', '{CONFIGURE_SERVICES_CONDITION}', {CONFIGURE_SERVICES_SEQUENCE})")


def main(msi, file_id, version, package_code, unix_time):
    database = Libmsi.Database.new(msi, Libmsi.DbFlags.TRANSACT, None)
    run(database, f"UPDATE `File` SET `Version` = '{version}' WHERE `File` = '{file_id}'")
    run(database, f"DELETE FROM `MsiFileHash` WHERE `File_` = '{file_id}'")
    add_service_recovery(database)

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
