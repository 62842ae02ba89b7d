{{! HTML repack report, German; texts from rules and mail are HTML-escaped.
    The logo is the inline image logo.png of server/images. }}
<div lang="de">
<p><img src="cid:logo@report.quild.invalid" alt="QuilD"> Diese Nachricht wurde vom Mailfilter umverpackt.</p>
{{#S_REASON_THREAT}}<p>Grund: Darin wurde eine Bedrohung gefunden.</p>{{/S_REASON_THREAT}}
{{#S_REASON_URL}}<p>Grund: Sie verweist auf eine Website einer gesperrten Kategorie.</p>{{/S_REASON_URL}}
{{#S_REASON_SPAM}}<p>Grund: Sie sieht nach Spam aus.</p>{{/S_REASON_SPAM}}
{{#S_REASON_CUSTOM}}<p>Grund: Eine Filterregel hat es verlangt.</p>{{/S_REASON_CUSTOM}}
{{#S_CUSTOM_REPACK_STRING}}<p>{{CUSTOM_REPACK_STRING:h}}</p>{{/S_CUSTOM_REPACK_STRING}}
{{#S_REPACKED_PARTS}}<p>Diese Anhänge wurden in das angehängte Archiv quarantine.zip verschoben:</p><ul>
{{#S_REPACKED_PART}}<li>{{PART_NAME:h}}{{#S_PART_REPLACED}} (eine bereinigte Kopie bleibt in der Nachricht){{/S_PART_REPLACED}}</li>{{/S_REPACKED_PART}}
</ul>{{/S_REPACKED_PARTS}}
{{#S_REPACKED_WHOLE}}<p>Die ursprüngliche Nachricht liegt als original_message.eml im angehängten Archiv quarantine.zip.</p>{{/S_REPACKED_WHOLE}}
{{#S_PASSWORD_PROTECTED_ARCHIVE}}<p>Das Archiv ist durch ein Passwort geschützt; Ihr Administrator nennt es Ihnen.</p>{{/S_PASSWORD_PROTECTED_ARCHIVE}}
{{#S_PLAIN_ARCHIVE}}<p>Das Archiv hat kein Passwort. Öffnen Sie es nur, wenn Sie dem Absender vertrauen.</p>{{/S_PLAIN_ARCHIVE}}
{{#S_QUARANTINE_ID}}<p>Quarantäne-Nummer: {{QUARANTINE_ID:h}}</p>{{/S_QUARANTINE_ID}}
{{#S_CONTACTS}}<p>Kontakt: {{CONTACTS:h}}</p>{{/S_CONTACTS}}
</div>
