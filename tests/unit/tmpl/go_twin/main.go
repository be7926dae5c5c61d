// The reference for our template engine's differential test: Go's own text/template, run over
// cases read from standard input. One case per line, tab-separated, every text hex-encoded:
//
//	<template> [<name>=s:<text> | <name>=u:<decimal>]...
//
// For each case one line is written: "ok <output>" or "err <error text>" (hex-encoded). The
// data is a map of texts and unsigned integers, as in the program's replies, and the template
// is named "tmpl" as there.
package main

import (
	"bufio"
	"bytes"
	"encoding/hex"
	"fmt"
	"os"
	"strconv"
	"strings"
	"text/template"
)

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<26)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		fields := strings.Split(in.Text(), "\t")
		text, err := hex.DecodeString(fields[0])
		if err != nil {
			fail(err)
		}
		data := map[string]interface{}{}
		for _, field := range fields[1:] {
			name, value, found := strings.Cut(field, "=")
			if !found || len(value) < 2 {
				fail(fmt.Errorf("bad variable %q", field))
			}
			key, err := hex.DecodeString(name)
			if err != nil {
				fail(err)
			}
			switch value[:2] {
			case "s:":
				s, err := hex.DecodeString(value[2:])
				if err != nil {
					fail(err)
				}
				data[string(key)] = string(s)
			case "u:":
				n, err := strconv.ParseUint(value[2:], 10, 64)
				if err != nil {
					fail(err)
				}
				data[string(key)] = n
			default:
				fail(fmt.Errorf("bad variable %q", field))
			}
		}
		fmt.Fprintln(out, render(string(text), data))
	}
	if err := in.Err(); err != nil {
		fail(err)
	}
}

func render(text string, data map[string]interface{}) string {
	t, err := template.New("tmpl").Parse(text)
	if err == nil {
		var buf bytes.Buffer
		if err = t.Execute(&buf, data); err == nil {
			return "ok " + hex.EncodeToString(buf.Bytes())
		}
	}
	return "err " + hex.EncodeToString([]byte(err.Error()))
}

func fail(err error) {
	fmt.Fprintln(os.Stderr, "go_twin:", err)
	os.Exit(2)
}
