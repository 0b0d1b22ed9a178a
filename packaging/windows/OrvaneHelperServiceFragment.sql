UPDATE `File` SET `Version` = '%FILE_VERSION%', `Language` = '1033' WHERE `File` = 'OrvaneHelperServiceExe'
DELETE FROM `MsiFileHash` WHERE `File_` = 'OrvaneHelperServiceExe'
UPDATE `ServiceInstall` SET `ErrorControl` = 32769 WHERE `ServiceInstall` = 'OrvaneHelperService'
CREATE TABLE `MsiServiceConfigFailureActions` (`MsiServiceConfigFailureActions` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL, `Event` SHORT NOT NULL, `ResetPeriod` LONG, `RebootMessage` CHAR(255), `Command` CHAR(255), `Actions` CHAR(255), `DelayActions` CHAR(255), `Component_` CHAR(72) NOT NULL PRIMARY KEY `MsiServiceConfigFailureActions`)
INSERT INTO `MsiServiceConfigFailureActions` (`MsiServiceConfigFailureActions`, `Name`, `Event`, `ResetPeriod`, `Actions`, `DelayActions`, `Component_`) VALUES ('OrvaneHelperService', '@SERVICE_NAME@', 5, 86400, '1[~]1[~]1', '5000[~]5000[~]60000', 'OrvaneHelperService')
INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES ('MsiConfigureServices', 'VersionNT >= 600', 5850)
INSERT INTO `RemoveFile` (`FileKey`, `Component_`, `FileName`, `DirProperty`, `InstallMode`) VALUES ('OrvaneHelperServiceCopies', 'OrvaneHelperService', '*', 'ORVANEHELPERSERVICELAUNCHDIR', 2)
INSERT INTO `RemoveFile` (`FileKey`, `Component_`, `DirProperty`, `InstallMode`) VALUES ('OrvaneHelperServiceLaunchDir', 'OrvaneHelperService', 'ORVANEHELPERSERVICELAUNCHDIR', 2)
INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES ('OrvaneHelperServiceRemoveCopies', 3170, 'ORVANEHELPERSERVICEDIR', '"[System64Folder]cmd.exe" /d /c rd /s /q "[ORVANEHELPERSERVICEDIR]launch"')
INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES ('OrvaneHelperServiceRemoveCopies', '$OrvaneHelperService = 2', 3450)
INSERT INTO `CustomAction` (`Action`, `Type`, `Source`) VALUES ('OrvaneHelperServiceStopChild', 3138, 'OrvaneStopChild')
INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES ('OrvaneHelperServiceStopChild', 'REMOVE~="ALL" OR REINSTALL', 1850)
